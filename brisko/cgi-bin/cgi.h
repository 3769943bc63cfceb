// What the sample CGI programs share: reading the argument string the server
// writes on standard input and writing the rest of the response.
#pragma once

#include <string>
#include <string_view>

// The argument string: standard input up to its NUL byte. The server keeps
// the pipe open until the program ends, so the NUL, not the end of input,
// marks the end (the end of input only ends it early).
std::string cgi_read_args();

// Writes the Content-type and Content-length lines, the empty line and body
// to standard output; false when the connection is gone.
bool cgi_send_html(std::string_view body);

// body with & < > " replaced by their character references.
std::string cgi_escape(std::string_view text);
