#include "platform/base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/base/text.h"

namespace base {

std::string LogPrefix(long long unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[80];  // room for any int the formatter may see
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void Log(std::string_view message) {
    static std::mutex mu;
    std::string line = LogPrefix(static_cast<long long>(std::time(nullptr)));
    // One message, one line: the message's own closing line break ends the
    // line, and every control character inside it is escaped, so no text
    // (a staff-chosen value, a driver's error) can start a line of its own.
    if (message.ends_with('\n')) message.remove_suffix(1);
    line.append(EscapeControlChars(message));
    line.push_back('\n');
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Fatal(std::string_view message) {
    Log(message);
    std::_Exit(1);
}

}  // namespace base
