// showargs: the sample CGI program that shows its argument string exactly as
// the server handed it over (percent escapes are not decoded).
#include "brisko/cgi-bin/cgi.h"

#include <string>

int main()
{
    std::string args = cgi_read_args();
    std::string body = "<html><head><meta charset=\"utf-8\"><title>showargs</title></head><body>\r\n"
                       "<p>参数字符串 (" +
                       std::to_string(args.size()) + " 字节): <code>" + cgi_escape(args) +
                       "</code></p>\r\n</body></html>\r\n";
    return cgi_send_html(body) ? 0 : 1;
}
