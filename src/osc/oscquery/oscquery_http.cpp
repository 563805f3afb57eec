/*
 * Answers HTTP requests for a JSON tree of parameters, from raw bytes to raw bytes. parse_request
 * checks the head and yields a decoded path and a raw query; answer looks the path up in a tree
 * from build_tree and picks the whole node, one attribute or the host info; serialize writes the
 * response out. Apart from one constant list no state is kept between calls, so the caller holds
 * the tree and the received bytes.
 */
#include "osc/oscquery/oscquery_http.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessarune::oscquery {

namespace {

// Header lines only; the request line comes on top, so a head may hold 65 lines.
constexpr std::size_t MAX_HEADERS = 64;

// Gives compact JSON. Bytes that are not valid UTF-8 come out as U+FFFD, where the library's
// default handler would throw.
std::string dump(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns %XX into its byte: "%41" gives 4 * 16 + 1 = 65, "A". A cut-off or non-hex escape fails,
// and so does %00. After a failure out holds the part decoded so far, so it must not be used.
bool percent_decode(std::string_view in, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0')
            return false;
        out += c;
        i += 2;
    }
    return true;
}

bool is_token_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
           || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Only text is folded, so prefix has to be in lower case.
bool starts_with_no_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

// Splits a path into its segments; "/" gives none.
std::vector<std::string> segments(const std::string &path)
{
    std::vector<std::string> out;
    // Starts after the leading slash, which the path must have. Empty segments are dropped:
    // "/a//b" gives "a" and "b".
    std::size_t i = 1;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The first max code points of a UTF-8 text, with an ellipsis when cut.
std::string cut_short(const std::string &text, std::size_t max)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte of the form 10xxxxxx continues a code point; other bytes start one. Cutting only
        // at a start keeps characters whole. With max 2, "abc" becomes "ab" plus the ellipsis,
        // while "ab" comes back unchanged.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == max)
                return text.substr(0, i) + "\xE2\x80\xA6";
            ++count;
        }
    }
    return text;
}

Json container(const std::string &full_path, const char *description = nullptr)
{
    Json node = Json::object();
    node["FULL_PATH"] = full_path;
    node["ACCESS"] = 0;
    if (description)
        node["DESCRIPTION"] = description;
    node["CONTENTS"] = Json::object();
    return node;
}

// Goes down one CONTENTS level per segment, so "/" gives the tree itself and a missing level gives
// null. The result points into tree and must not outlive it.
const Json *find_node(const Json &tree, const std::string &path)
{
    const Json *node = &tree;
    for (const std::string &segment : segments(path)) {
        const auto contents = node->find("CONTENTS");
        if (contents == node->end() || !contents->is_object())
            return nullptr;
        const auto child = contents->find(segment);
        if (child == contents->end())
            return nullptr;
        node = &*child;
    }
    return node;
}

} // namespace

// answer accepts these names as queries and host_info_json reports them as supported, so both
// follow this one list.
const std::vector<std::string> &served_attributes()
{
    static const std::vector<std::string> list{"FULL_PATH", "CONTENTS", "TYPE", "ACCESS", "DESCRIPTION"};
    return list;
}

ParseResult parse_request(const char *data, std::size_t size, Request &out)
{
    const std::string_view all(data, size);
    const ParseResult bad{ParseStatus::Bad, 400, 0};
    const ParseResult too_large{ParseStatus::Bad, 431, 0};

    // Lines end in CRLF or a bare LF. Empty lines before the request line
    // are skipped (a client may send one after a previous body); the head
    // ends at the first empty line after it.
    std::vector<std::string_view> lines;
    std::size_t head_len = std::string_view::npos;
    // Stops once a line would begin past the limit, which bounds the work on an endless head. A
    // line that begins inside the limit and ends past it is caught by the head_len check after the
    // loop.
    for (std::size_t pos = 0; pos < all.size() && pos <= MAX_REQUEST_HEAD;) {
        const std::size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos)
            break;
        std::string_view line = all.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        if (line.empty()) {
            if (lines.empty())
                continue;
            head_len = pos;
            break;
        }
        if (lines.size() == MAX_HEADERS + 1)
            return too_large;
        lines.push_back(line);
    }
    // No empty line found yet: too large when the limit is already passed, otherwise the default
    // result.
    if (head_len == std::string_view::npos)
        return size > MAX_REQUEST_HEAD ? too_large : ParseResult{};
    if (head_len > MAX_REQUEST_HEAD)
        return too_large;

    // There is a first line here, since head_len is set only once lines has an entry.
    const std::string_view request_line = lines.front();
    // Exactly two spaces are allowed. In "GET /a HTTP/1.1" they are at 3 and 6, so the target is
    // the 2 characters from 4.
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad;
    const std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
        return bad;
    // Another HTTP version, such as "HTTP/2.0", gets 505; text that is no HTTP version at all gets
    // 400.
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return version.substr(0, 5) == "HTTP/" ? ParseResult{ParseStatus::Bad, 505, 0} : bad;
    // Header values are not read; only the shape is checked. A space is no token character, so
    // "Host : x" and folded continuation lines are refused.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return bad;
        const std::string_view name = lines[i].substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char))
            return bad;
    }
    // The absolute form, as sent to a proxy, names the same resource as the
    // path after its authority.
    std::string absolute_path;
    if (starts_with_no_case(target, "http://") || starts_with_no_case(target, "https://")) {
        const std::size_t authority = target.find("//") + 2;
        const std::size_t rest = target.find_first_of("/?#", authority);
        if (rest == authority || authority == target.size())
            return bad; // no host
        absolute_path = rest == std::string_view::npos ? "/"
                        : target[rest] == '/'          ? std::string(target.substr(rest))
                                                       : "/" + std::string(target.substr(rest));
        target = absolute_path;
    }
    if (target.empty() || target.front() != '/')
        return bad;
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::string_view query;
    // The query stays undecoded and ends at a fragment: in "/a?TYPE#x" the marks are at 2 and 7,
    // so 7 - 2 - 1 = 4 characters remain, "TYPE".
    if (const std::size_t q = target.find('?'); q != std::string_view::npos)
        query = target.substr(q + 1, target.find('#', q) == std::string_view::npos ? std::string_view::npos
                                                                                   : target.find('#', q) - q - 1);
    Request r;
    r.method = std::string(method);
    if (!percent_decode(path, r.path))
        return bad;
    // "/avatar/" and "/avatar" name the same node; the root keeps its single slash.
    while (r.path.size() > 1 && r.path.back() == '/')
        r.path.pop_back();
    r.query = std::string(query);
    // out is written only on success. The length returned with it counts from the start of data,
    // skipped empty lines included.
    out = std::move(r);
    return {ParseStatus::Complete, 0, head_len};
}

// Builds the tree anew from the list. A slash in a name makes a level: "Face/Smile" ends up at
// /avatar/parameters/Face/Smile, with a container for Face. When a name occurs twice, the later
// description wins.
Json build_tree(const std::vector<Parameter> &parameters)
{
    Json root = container("/", "Tessarune");
    Json &avatar = root["CONTENTS"]["avatar"] = container("/avatar");
    Json &params = avatar["CONTENTS"]["parameters"] = container("/avatar/parameters");
    for (const Parameter &p : parameters) {
        const std::vector<std::string> parts = segments("/" + p.name);
        // Such names could not be reached at their own path: empty segments vanish in segments,
        // and URL clients resolve "." and ".." before sending.
        const bool usable =
            !p.name.empty() && p.name.front() != '/' && p.name.back() != '/' && p.name.find("//") == std::string::npos
            && std::none_of(parts.begin(), parts.end(), [](const std::string &s) { return s == "." || s == ".."; });
        if (!usable)
            continue;
        Json *node = &params;
        std::string full = "/avatar/parameters";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            full += "/" + parts[i];
            // A node may be parameter and container at once. If "A" came before "A/B", A has no
            // CONTENTS yet; the lookup adds a null, which is turned into an object here.
            Json &contents = (*node)["CONTENTS"];
            if (!contents.is_object())
                contents = Json::object();
            // An existing child is kept, so a parameter "A" after "A/B" adds its attributes to the
            // container and leaves B in place.
            if (!contents.contains(parts[i]))
                contents[parts[i]] = i + 1 < parts.size() ? container(full) : Json::object({{"FULL_PATH", full}});
            node = &contents[parts[i]];
        }
        (*node)["TYPE"] = "T";
        (*node)["ACCESS"] = 2;
        (*node)["DESCRIPTION"] = cut_short(p.text, MAX_DESCRIPTION);
    }
    return root;
}

Json host_info_json(const HostInfo &info)
{
    Json extensions = Json::object();
    for (const std::string &a : served_attributes())
        extensions[a] = true;
    // This loop runs second and would overwrite a true, so a name moved to served_attributes has
    // to leave this list.
    for (const char *a :
         {"VALUE", "RANGE", "TAGS", "EXTENDED_TYPE", "UNIT", "CRITICAL", "CLIPMODE", "LISTEN", "PATH_CHANGED"})
        extensions[a] = false;
    return Json{{"NAME", info.name},
                {"EXTENSIONS", extensions},
                {"OSC_IP", info.osc_ip},
                {"OSC_PORT", info.osc_port},
                {"OSC_TRANSPORT", "UDP"}};
}

Response error_response(int status)
{
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::to_string(status) + " " + reason_phrase(status) + "\n";
    if (status == 405)
        r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
}

Response answer(const Request &request, const Json &tree, const HostInfo &info)
{
    if (request.method != "GET" && request.method != "HEAD")
        return error_response(405);
    // Checked before the path is looked up, so HOST_INFO is answered on any path, even one without
    // a node.
    if (request.query == "HOST_INFO") {
        Response r;
        r.body = dump(host_info_json(info));
        return r;
    }
    const Json *node = find_node(tree, request.path);
    if (!node)
        return error_response(404);
    // A bare "?" leaves the query empty too and gives the node with everything below it.
    if (request.query.empty()) {
        Response r;
        r.body = dump(*node);
        return r;
    }
    const auto &served = served_attributes();
    if (std::find(served.begin(), served.end(), request.query) == served.end())
        return error_response(400); // an attribute this server does not serve
    const auto value = node->find(request.query);
    // For example TYPE asked of a plain container: the attribute is known, the node exists, but
    // there is no value to send.
    if (value == node->end()) {
        Response r; // a served attribute this node does not have
        r.status = 204;
        r.content_type.clear();
        return r;
    }
    // The value is wrapped under its name: ACCESS asked of /avatar gives {"ACCESS":0}.
    Response r;
    r.body = dump(Json{{request.query, *value}});
    return r;
}

std::string reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// With head_only (for HEAD) the headers stay those of the full reply, Content-Length included, and
// just the body is left out.
std::string serialize(const Response &response, bool head_only)
{
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    // A 204 has no body by definition, so it gets neither Content-Type nor Content-Length.
    if (response.status != 204) {
        if (!response.content_type.empty())
            out += "Content-Type: " + response.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    for (const auto &[name, value] : response.headers)
        out.append(name).append(": ").append(value).append("\r\n");
    // Tells the client that no further request is taken on this connection.
    out += "Connection: close\r\n\r\n";
    if (!head_only && response.status != 204)
        out += response.body;
    return out;
}

} // namespace tessarune::oscquery
