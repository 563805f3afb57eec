#pragma once
// The OSCQuery address tree and the HTTP requests that read it, without any
// socket: a request head is parsed, answered from the tree, and the answer
// written out. The server (oscquery_server.h) only moves these bytes.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tessarune::oscquery {

using Json = nlohmann::ordered_json;

// A request head larger than this is refused (431) without reading further.
constexpr std::size_t MAX_REQUEST_HEAD = std::size_t{8} * 1024;

// Descriptions in the tree are cut to this many characters.
constexpr std::size_t MAX_DESCRIPTION = 60;

// The attributes the tree holds and a "?ATTRIBUTE" query may ask for.
const std::vector<std::string> &served_attributes();

struct Request
{
    std::string method;
    std::string path;  // percent-decoded, always starting with '/'
    std::string query; // the part after '?', as sent ("" when none)
};

enum class ParseStatus { Incomplete, Complete, Bad };

struct ParseResult
{
    ParseStatus status = ParseStatus::Incomplete;
    int http_status = 0;      // for Bad: the status to answer with
    std::size_t consumed = 0; // for Complete: bytes of the head, final blank line included
};

// Parses the head of one request from the bytes received so far.
ParseResult parse_request(const char *data, std::size_t size, Request &out);

struct Response
{
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One mapped parameter of the tree: its name below /avatar/parameters and the
// text shown as the node's description.
struct Parameter
{
    std::string name;
    std::string text;
};

// The tree: the root, /avatar, /avatar/parameters and one write-only Bool node
// per parameter ("a/b" nests a container "a"). Names that would leave the
// subtree (empty segments, "." or "..") are skipped.
Json build_tree(const std::vector<Parameter> &parameters);

struct HostInfo
{
    std::string name;
    std::string osc_ip;
    int osc_port = 0;
};

Json host_info_json(const HostInfo &info);

// The answer to a parsed request.
Response answer(const Request &request, const Json &tree, const HostInfo &info);

// The answer to a request that could not be parsed.
Response error_response(int status);

// The bytes on the wire, "Connection: close" included; no body for HEAD.
std::string serialize(const Response &response, bool head_only);

std::string reason_phrase(int status);

} // namespace tessarune::oscquery
