// The HTML body step with arbitrary bytes: the input is "charset \0 html bytes", decoded as the scan
// decodes an HTML-only message's part and turned into text.
#include "mime/charset.h"
#include "mime/htmltext.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = (InitEncodeTypes(), true);
    (void)init;
    std::string in(reinterpret_cast<const char*>(data), size);
    const size_t z = in.find('\0');
    const std::string charset = z == std::string::npos ? std::string() : in.substr(0, z);
    std::string html = z == std::string::npos ? in : in.substr(z + 1);
    (void)HtmlToText(DecodeHtmlBody(html, "8bit", charset));
    return 0;
}
