#include "app_options.h"

#include <cstdlib>

AppOptions g_app;

namespace {

constexpr long kTopLimit = 100000;
constexpr double kRefreshMin = 0.5;
constexpr double kRefreshMax = 3600;
constexpr double kHeadlessRefresh = 15;

bool parse_count(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

const std::vector<std::string>& app_option_names() {
  static const std::vector<std::string> names = {
      "--once",    "--headless", "--json",   "--top",     "--top=",  "--refresh", "--refresh=",
      "--metrics", "--metrics=", "--procfs", "--procfs=", "--sysfs", "--sysfs="};
  return names;
}

bool parse_decimal(const std::string& text, double& value) {
  int digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.' && points == 0)
      ++points;
    else
      return false;
  }
  if (digits == 0 || text.size() > 32) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

bool parse_app_options(const std::vector<std::string>& rest, AppOptions& out, std::string& error) {
  bool refresh_given = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string value;
    auto take = [&](const char* what) {
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < rest.size()) {
        value = rest[++i];
      } else {
        error = name + " needs " + what;
        return false;
      }
      if (value.empty()) {
        error = name + " needs " + what;
        return false;
      }
      return true;
    };
    if (arg == "--once") {
      out.once = true;
    } else if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--json") {
      out.json = true;
    } else if (name == "--top") {
      if (!take("a number")) return false;
      if (!parse_count(value, out.top) || out.top < 1 || out.top > kTopLimit) {
        error = "invalid --top '" + value + "' (want a whole number, 1..100000)";
        return false;
      }
    } else if (name == "--refresh") {
      if (!take("seconds")) return false;
      if (!parse_decimal(value, out.refresh) || out.refresh < kRefreshMin ||
          out.refresh > kRefreshMax) {
        error = "invalid --refresh '" + value + "' (want seconds, 0.5..3600)";
        return false;
      }
      refresh_given = true;
    } else if (name == "--metrics") {
      if (!take("a file")) return false;
      out.metrics = value;
    } else if (name == "--procfs") {
      if (!take("a directory")) return false;
      out.paths.procfs = value;
    } else if (name == "--sysfs") {
      if (!take("a directory")) return false;
      out.paths.sysfs = value;
    }  // other arguments are accepted and ignored, as they always were
  }
  if (out.once && out.headless) {
    error = "--once and --headless cannot be combined";
    return false;
  }
  if (out.once && refresh_given) {
    error = "--refresh has no meaning with --once";
    return false;
  }
  if (out.headless && !refresh_given) out.refresh = kHeadlessRefresh;
  return true;
}
