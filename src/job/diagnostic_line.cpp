/*
 * Puts newline-terminated lines on standard error, each led by the calling thread's prefix. The
 * overloads for strings and the printf-style writer all end in the pointer-and-size overload,
 * which joins prefix, text and newline in one buffer so that a single fwrite carries them. The
 * prefix is thread-local, so a thread has to set its own before its lines carry one.
 */
#include "job/diagnostic_line.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

namespace tarvo {

namespace {

thread_local const char* threadPrefix = "";

constexpr std::size_t lineRoom = 1024;

}  // namespace

void setLinePrefix(const char* prefix)
{
    // A null prefix becomes the empty string, because strlen runs on the stored pointer for every
    // line.
    threadPrefix = prefix != nullptr ? prefix : "";
}

const char* linePrefix()
{
    return threadPrefix;
}

void writeDiagnosticLine(const char* text, std::size_t size)
{
    const std::size_t prefixSize = std::strlen(threadPrefix);
    char line[lineRoom + 64];
    if (prefixSize + size + 1 <= sizeof line) {
        std::memcpy(line, threadPrefix, prefixSize);
        std::memcpy(line + prefixSize, text, size);
        line[prefixSize + size] = '\n';
        std::fwrite(line, 1, prefixSize + size + 1, stderr);
    } else {
        // A path longer than the room: whole still, in one piece where the
        // C library writes a long buffer at once.
        std::string whole(threadPrefix);
        whole.append(text, size);
        whole.push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
    }
    std::fflush(stderr);
}

void writeDiagnosticLine(const std::string& text)
{
    writeDiagnosticLine(text.data(), text.size());
}

void writeDiagnosticLine(const char* text)
{
    writeDiagnosticLine(text, std::strlen(text));
}

void writeDiagnosticFormat(const char* format, ...)
{
    char text[lineRoom];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // vsnprintf returns the length the full text would have had: for 3000 the cap gives 1023, the
    // bytes really in the buffer before its terminator.
    writeDiagnosticLine(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

}  // namespace tarvo
