#pragma once

// OSC 1.0 address pattern matching, for messages whose address holds
// wildcards ("/avatar/parameters/url0?").

#include <cstddef>
#include <string_view>

namespace tessarune::osc {

// Patterns whose matching would cost more steps than this (about the number of
// pattern items times the length of the address) match nothing. Real addresses
// are a few dozen characters; the limit only stops hostile datagrams from
// costing real time.
inline constexpr std::size_t PATTERN_WORK_LIMIT = std::size_t{1} << 20;

// Matches part by part between slashes, so no wildcard ever spans a '/':
//   '?'          one character (a whole UTF-8 sequence),
//   '*'          any run of characters, possibly empty,
//   '[abc]' '[a-z]' '[!a-z]'  one character in (or, with '!', not in) the set;
//                a '-' first or last in the brackets is literal, "[]" is the
//                empty set, and a reversed range like "z-a" holds nothing,
//   '{foo,bar}'  one of the comma-separated literal strings (an empty one too).
// A pattern without any of ?*[]{} matches by equality. An unclosed '[' or '{'
// makes the whole pattern match nothing; a stray ']' or '}' is literal.
// Runs in time proportional to pattern size times address size, bounded by
// PATTERN_WORK_LIMIT, however many '*' the pattern holds.
bool pattern_match(std::string_view pattern, std::string_view address);

// True when the address contains any of ?*[]{}.
bool has_pattern_chars(std::string_view address);

} // namespace tessarune::osc
