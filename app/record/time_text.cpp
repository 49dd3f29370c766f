#include "record/time_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <quorvel/os.h>

namespace {

bool refuse(std::string& error, const std::string& text, const char* want) {
  error = "cannot read '" + text + "' as " + want;
  return false;
}

// Digits at `at`, exactly `count` of them.
bool digits(const std::string& text, size_t& at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool eat(const std::string& text, size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// "HH:MM[:SS[.fff]]" at `at`.
bool time_of_day(const std::string& text, size_t& at, int& h, int& m, double& s) {
  int whole = 0;
  if (!digits(text, at, 2, h) || !eat(text, at, ':') || !digits(text, at, 2, m)) return false;
  s = 0;
  if (eat(text, at, ':')) {
    if (!digits(text, at, 2, whole)) return false;
    s = whole;
    if (eat(text, at, '.')) {
      double scale = 0.1;
      const size_t start = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        s += (text[at++] - '0') * scale;
        scale /= 10;
      }
      if (at == start) return false;
    }
  }
  return h <= 23 && m <= 59 && s < 61;
}

// Seconds since the epoch of a local date and time; mktime decides daylight saving.
double local_seconds(int year, int month, int day, int h, int m, double s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = int(s);
  tm.tm_isdst = -1;
  return double(std::mktime(&tm)) + (s - std::floor(s));
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_date(int year, int month, int day) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

}  // namespace

bool parse_duration(const std::string& text, double& seconds, std::string& error) {
  const char* const want = "a duration (such as 7d, 12h, 90m, 30s or 1h30m)";
  if (text.empty() || text.size() > 32) return refuse(error, text, want);
  double total = 0;
  size_t at = 0;
  bool plain = true;
  while (at < text.size()) {
    const size_t start = at;
    double number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      number = number * 10 + (text[at++] - '0');
    if (at == start) return refuse(error, text, want);
    double unit = 1;
    if (at < text.size()) {
      switch (text[at++]) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        case 'w':
          unit = 7 * 86400;
          break;
        default:
          return refuse(error, text, want);
      }
      plain = false;
    } else if (!plain) {
      return refuse(error, text, want);  // "1h30": a number after a unit needs its own
    }
    total += number * unit;
  }
  if (total <= 0) return refuse(error, text, want);
  seconds = total;
  return true;
}

bool parse_time(const std::string& text, double now, double& seconds, std::string& error) {
  const char* const want =
      "a time (2027-01-05T03:12:00, 03:12, 03:12:30, now or a time ago such as -2h)";
  if (text == "now") {
    seconds = now;
    return true;
  }
  if (!text.empty() && text[0] == '-') {
    double ago = 0;
    if (!parse_duration(text.substr(1), ago, error)) return refuse(error, text, want);
    seconds = now - ago;
    return true;
  }
  size_t at = 0;
  int h = 0, m = 0;
  double s = 0;
  if (text.size() >= 3 && text[2] == ':') {
    if (!time_of_day(text, at, h, m, s) || at != text.size()) return refuse(error, text, want);
    const std::tm today = qv_os::local_time(std::time_t(now));
    seconds = local_seconds(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, h, m, s);
    return true;
  }
  int year = 0, month = 0, day = 0;
  if (!digits(text, at, 4, year) || !eat(text, at, '-') || !digits(text, at, 2, month) ||
      !eat(text, at, '-') || !digits(text, at, 2, day) || !valid_date(year, month, day))
    return refuse(error, text, want);
  if (at == text.size()) {
    seconds = local_seconds(year, month, day, 0, 0, 0);
    return true;
  }
  if (!(eat(text, at, 'T') || eat(text, at, ' ')) || !time_of_day(text, at, h, m, s))
    return refuse(error, text, want);
  if (at == text.size()) {
    seconds = local_seconds(year, month, day, h, m, s);
    return true;
  }
  long offset = 0;
  if (!eat(text, at, 'Z')) {
    const char sign = at < text.size() ? text[at++] : 0;
    int oh = 0, om = 0;
    if ((sign != '+' && sign != '-') || !digits(text, at, 2, oh)) return refuse(error, text, want);
    eat(text, at, ':');
    if (!digits(text, at, 2, om) || oh > 23 || om > 59) return refuse(error, text, want);
    offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  if (at != text.size()) return refuse(error, text, want);
  seconds = double(days_from_civil(year, month, day)) * 86400 + h * 3600 + m * 60 + s - offset;
  return true;
}

std::string local_time_text(double seconds) {
  const std::tm tm = qv_os::local_time(std::time_t(std::floor(seconds)));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string duration_text(double seconds) {
  const long long s = std::llround(std::max(0.0, seconds));
  char text[48];
  if (s >= 86400)
    std::snprintf(text, sizeof text, "%lldd %lldh", s / 86400, s % 86400 / 3600);
  else if (s >= 3600)
    std::snprintf(text, sizeof text, "%lldh %lldm", s / 3600, s % 3600 / 60);
  else if (s >= 60)
    std::snprintf(text, sizeof text, "%lldm %llds", s / 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%llds", s);
  return text;
}
