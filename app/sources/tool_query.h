// The NVIDIA tool's query, run as an outside program, and its lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct VramUser;

#ifdef _WIN32
// cmd.exe has no /dev/null.
inline const char* const kToolQuery =
    "nvidia-smi --query-compute-apps=pid,used_memory --format=csv,noheader,nounits 2>NUL";
#else
inline const char* const kToolQuery =
    "nvidia-smi --query-compute-apps=pid,used_memory --format=csv,noheader,nounits 2>/dev/null";
#endif

// One tool line, " pid , mib"; false for headers, messages and anything else.
bool parse_tool_line(const char* line, int32_t& pid, unsigned long long& mem_mib);
// Appends a named row for every parsable line of `in`; returns how many.
size_t read_tool_lines(FILE* in, std::vector<VramUser>& rows);
// Runs the query and appends its rows; true when the tool ran and succeeded.
bool run_tool_query(std::vector<VramUser>& rows);
