// The moments and spans the command line and the replay's prompt name: ISO 8601, a time of day
// (today, local), or a time relative to now (-2h); and durations such as 7d or 90m.
#pragma once

#include <string>

// Reads `text` as seconds since the epoch: "2027-01-05T03:12:00" (local, or with Z or an offset
// such as +02:00; a space may stand for the T; seconds and a fraction are optional),
// "2027-01-05" (its local midnight), "03:12" or "03:12:30" (today, local), "now", or "now"
// less a duration: "-2h", "-1h30m", "-90s". `now` is the current time. False with a sentence.
bool parse_time(const std::string& text, double now, double& seconds, std::string& error);

// Reads "7d", "12h", "90m", "30s", combinations such as "1h30m", or plain seconds ("3600") as
// seconds, more than 0. False with a sentence.
bool parse_duration(const std::string& text, double& seconds, std::string& error);

// "2027-01-05 03:12:04", local time, for the status lines.
std::string local_time_text(double seconds);
// "2h 15m", "3d 4h", "45s": a span in its two largest units.
std::string duration_text(double seconds);
