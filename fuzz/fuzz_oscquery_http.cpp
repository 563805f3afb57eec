// Any bytes a client can send to the OSCQuery HTTP server, cut into two
// reads at every point the first byte chooses: the parser must agree with
// itself, and every answer must be a well-formed response.

#include "osc/oscquery/oscquery_http.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessarune::oscquery;

namespace {

void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_oscquery_http: %s\n", what);
    std::abort();
}

const Json &tree()
{
    static const Json t = build_tree({{"url01", "https://example.com/live"},
                                      {"FT/v2/EyeLeftX", "eye"},
                                      {"日本", "テキスト"},
                                      {"a?b", "pattern characters"}});
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    Request whole;
    const ParseResult all = parse_request(text, size, whole);
    // A prefix cannot be complete where the whole is still waiting.
    if (size > 0) {
        Request part;
        const std::size_t cut = data[0] % size;
        const ParseResult p = parse_request(text, cut, part);
        if (p.status == ParseStatus::Complete
            && (all.status != ParseStatus::Complete || p.consumed != all.consumed || part.path != whole.path
                || part.query != whole.query || part.method != whole.method))
            fail("a prefix parsed differently from the whole");
    }
    Response r;
    switch (all.status) {
    case ParseStatus::Incomplete:
        if (size > MAX_REQUEST_HEAD)
            fail("waits for more beyond the head limit");
        return 0;
    case ParseStatus::Bad:
        if (all.http_status < 400 || all.http_status > 599)
            fail("a refusal that is no error status");
        r = error_response(all.http_status);
        break;
    case ParseStatus::Complete:
        if (all.consumed > size || all.consumed > MAX_REQUEST_HEAD || whole.path.empty() || whole.path.front() != '/')
            fail("a complete request out of bounds");
        r = answer(whole, tree(), HostInfo{"Tessarune-000000", "127.0.0.1", 9001});
        if (r.status == 200 && !Json::accept(r.body))
            fail("a 200 whose body is not JSON");
        break;
    }
    const std::string wire = serialize(r, false);
    const std::size_t head_end = wire.find("\r\n\r\n");
    if (wire.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
        fail("a malformed response");
    if (r.status != 204 && wire.size() - head_end - 4 != r.body.size())
        fail("the body does not match its length");
    return 0;
}
