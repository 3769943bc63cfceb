// adder: the sample CGI program that adds the two numbers of its argument
// string, "15&27" giving 42.
#include "brisko/cgi-bin/cgi.h"

#include <cerrno>
#include <cstdlib>
#include <string>

// Reads one decimal integer that must fill text exactly.
static bool parse_number(const std::string &text, long long *value)
{
    if (text.empty())
        return false;
    char *end;
    errno = 0;
    *value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

int main()
{
    std::string args = cgi_read_args();
    size_t amp = args.find('&');
    long long a = 0, b = 0, sum = 0;
    std::string body = "<html><head><meta charset=\"utf-8\"><title>adder</title></head><body>\r\n";
    if (amp != std::string::npos && parse_number(args.substr(0, amp), &a) && parse_number(args.substr(amp + 1), &b) &&
        !__builtin_add_overflow(a, b, &sum)) {
        body += "<p>" + std::to_string(a) + " + " + std::to_string(b) + " = " + std::to_string(sum) + "</p>\r\n";
    } else {
        body += "<p>用法: /cgi-bin/adder?数字&amp;数字, 例如 /cgi-bin/adder?15&amp;27 (收到: \"" + cgi_escape(args) +
                "\")</p>\r\n";
    }
    body += "</body></html>\r\n";
    return cgi_send_html(body) ? 0 : 1;
}
