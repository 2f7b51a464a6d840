// The bridge's diagnostic lines on standard error. Each line leaves in one
// write, so lines written from several threads never mix; a group bridge
// gives each thread the member it serves as a prefix ("[member 3] "), so the
// engine can tell whose line it is. Without a prefix a line goes out
// exactly as it is written.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

// The calling thread's prefix from now on ("" for none). The text must
// outlive its use: a static or a string held by the caller.
void setLinePrefix(const char* prefix);
const char* linePrefix();

// Writes prefix, `size` bytes of `text` and a newline, and flushes. Never
// allocates for a line up to 1 KiB.
void writeDiagnosticLine(const char* text, std::size_t size);
void writeDiagnosticLine(const std::string& text);
void writeDiagnosticLine(const char* text);

// printf-style; the line is cut at 1 KiB.
void writeDiagnosticFormat(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))  // MinGW's own C99 printf, not the system's
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace tarvo
