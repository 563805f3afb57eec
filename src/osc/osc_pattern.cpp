#include "osc/osc_pattern.h"

#include "osc/utf8.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessarune::osc {

namespace {

// Decodes the UTF-8 sequence at s[i]; a byte that does not start a
// well-formed sequence counts as one character of its own, so arbitrary bytes
// still match predictably.
CodePoint code_point_at(std::string_view s, std::size_t i)
{
    if (const auto cp = decode_utf8(s, i))
        return *cp;
    return {static_cast<unsigned char>(s[i]), 1};
}

struct Token
{
    enum class Kind { Literal, AnyChar, Star, Set, Alternatives } kind;
    std::string_view literal;                          // Literal
    bool negated = false;                              // Set
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // Set, inclusive
    std::vector<std::string_view> alternatives;        // Alternatives

    // Steps one position of the address costs for this token.
    std::size_t weight() const
    {
        switch (kind) {
        case Kind::Literal: return literal.size();
        case Kind::Set: return ranges.size() + 1;
        case Kind::Alternatives: {
            std::size_t w = alternatives.size();
            for (auto a : alternatives)
                w += a.size();
            return w;
        }
        default: return 1;
        }
    }
};

// Parses one part (the text between two slashes). nullopt: malformed.
std::optional<std::vector<Token>> parse_part(std::string_view p)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto push_literal = [&tokens, p](std::size_t begin, std::size_t end) {
        if (begin == end)
            return;
        // Adjacent literal characters form one token so "abc" is one step.
        if (!tokens.empty() && tokens.back().kind == Token::Kind::Literal
            && tokens.back().literal.data() + tokens.back().literal.size() == p.data() + begin) {
            tokens.back().literal =
                std::string_view(tokens.back().literal.data(), tokens.back().literal.size() + (end - begin));
            return;
        }
        Token t{Token::Kind::Literal, p.substr(begin, end - begin), {}, {}, {}};
        tokens.push_back(std::move(t));
    };

    while (i < p.size()) {
        const char c = p[i];
        if (c == '?') {
            tokens.push_back(Token{Token::Kind::AnyChar, {}, {}, {}, {}});
            ++i;
        } else if (c == '*') {
            // "**" means the same as "*"; one token keeps the work down.
            if (tokens.empty() || tokens.back().kind != Token::Kind::Star)
                tokens.push_back(Token{Token::Kind::Star, {}, {}, {}, {}});
            ++i;
        } else if (c == '[') {
            Token t{Token::Kind::Set, {}, false, {}, {}};
            ++i;
            if (i < p.size() && p[i] == '!') {
                t.negated = true;
                ++i;
            }
            bool closed = false;
            while (i < p.size()) {
                if (p[i] == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                const CodePoint lo = code_point_at(p, i);
                i += lo.length;
                // "a-z" is a range unless the '-' is the last thing in the brackets.
                if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                    const CodePoint hi = code_point_at(p, i + 1);
                    i += 1 + hi.length;
                    t.ranges.emplace_back(lo.value, hi.value);
                } else {
                    t.ranges.emplace_back(lo.value, lo.value);
                }
            }
            if (!closed)
                return std::nullopt;
            tokens.push_back(std::move(t));
        } else if (c == '{') {
            const std::size_t close = p.find('}', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            Token t{Token::Kind::Alternatives, {}, {}, {}, {}};
            std::string_view body = p.substr(i + 1, close - i - 1);
            for (;;) {
                const std::size_t comma = body.find(',');
                t.alternatives.push_back(body.substr(0, comma));
                if (comma == std::string_view::npos)
                    break;
                body.remove_prefix(comma + 1);
            }
            tokens.push_back(std::move(t));
            i = close + 1;
        } else {
            push_literal(i, i + 1);
            ++i;
        }
    }
    return tokens;
}

bool in_set(const Token &t, uint32_t cp)
{
    const bool found =
        std::any_of(t.ranges.begin(), t.ranges.end(), [cp](const auto &r) { return r.first <= cp && cp <= r.second; });
    return found != t.negated;
}

// Simulates all ways through the tokens at once: reach[k] says whether some
// way of matching the tokens so far ends at byte k of the part. No
// backtracking, so "*a*a*a*b" costs tokens x length, never more.
bool match_part(const std::vector<Token> &tokens, std::string_view s)
{
    const std::size_t n = s.size();
    std::vector<char> reach(n + 1, 0);
    std::vector<char> next(n + 1, 0);
    reach[0] = 1;
    for (const Token &t : tokens) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        if (t.kind == Token::Kind::Star) {
            const auto first = std::find(reach.begin(), reach.end(), 1);
            std::fill(next.begin() + (first - reach.begin()), next.end(), 1);
            any = first != reach.end();
        } else {
            for (std::size_t pos = 0; pos <= n; ++pos) {
                if (!reach[pos])
                    continue;
                switch (t.kind) {
                case Token::Kind::Literal:
                    if (s.substr(pos).starts_with(t.literal)) {
                        next[pos + t.literal.size()] = 1;
                        any = true;
                    }
                    break;
                case Token::Kind::AnyChar:
                    if (pos < n) {
                        next[pos + code_point_at(s, pos).length] = 1;
                        any = true;
                    }
                    break;
                case Token::Kind::Set:
                    if (pos < n) {
                        const CodePoint cp = code_point_at(s, pos);
                        if (in_set(t, cp.value)) {
                            next[pos + cp.length] = 1;
                            any = true;
                        }
                    }
                    break;
                case Token::Kind::Alternatives:
                    for (auto alt : t.alternatives) {
                        if (s.substr(pos).starts_with(alt)) {
                            next[pos + alt.size()] = 1;
                            any = true;
                        }
                    }
                    break;
                case Token::Kind::Star: break;
                }
            }
        }
        if (!any)
            return false;
        reach.swap(next);
    }
    return reach[n] != 0;
}

// Splits at '/' without allocating the pieces.
std::vector<std::string_view> split_parts(std::string_view s)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t slash = s.find('/');
        parts.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos)
            return parts;
        s.remove_prefix(slash + 1);
    }
}

} // namespace

bool has_pattern_chars(std::string_view address)
{
    // One pass with a switch: find_first_of would search the set once per character.
    for (const char c : address) {
        switch (c) {
        case '?':
        case '*':
        case '[':
        case ']':
        case '{':
        case '}': return true;
        default: break;
        }
    }
    return false;
}

bool pattern_match(std::string_view pattern, std::string_view address)
{
    if (!has_pattern_chars(pattern))
        return pattern == address;
    if (std::count(pattern.begin(), pattern.end(), '/') != std::count(address.begin(), address.end(), '/'))
        return false;

    const std::vector<std::string_view> pattern_parts = split_parts(pattern);
    const std::vector<std::string_view> address_parts = split_parts(address);

    // Parse everything first: a malformed part anywhere spoils the pattern,
    // and the total cost is known before any matching starts.
    std::vector<std::vector<Token>> parsed;
    parsed.reserve(pattern_parts.size());
    std::size_t work = 0;
    for (std::size_t k = 0; k < pattern_parts.size(); ++k) {
        auto tokens = parse_part(pattern_parts[k]);
        if (!tokens)
            return false;
        const std::size_t positions = address_parts[k].size() + 1;
        for (const Token &t : *tokens) {
            work += positions * t.weight();
            if (work > PATTERN_WORK_LIMIT)
                return false;
        }
        parsed.push_back(std::move(*tokens));
    }

    for (std::size_t k = 0; k < parsed.size(); ++k) {
        if (!match_part(parsed[k], address_parts[k]))
            return false;
    }
    return true;
}

} // namespace tessarune::osc
