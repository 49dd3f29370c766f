// One snapshot as one JSON document (RFC 8259) on one line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "history.h"
#include "model.h"
#include "output/text_sink.h"

// Appends `bytes` as a JSON string: quotes and backslashes escaped, control characters (C0, DEL
// and C1) as \u00XX, and each invalid UTF-8 sequence as U+FFFD, so any name gives valid JSON.
void json_append_string(std::string& out, const std::string& bytes);

// What the document says besides the snapshot.
struct JsonContext {
  std::string time;  // "2024-05-01T12:00:00Z"
  std::string host;
  // Which process's peak_bytes and first_seen the document gives; null: none.
  const History* history = nullptr;
  GroupKey group = GroupKey::none;  // adds "group_by" and the `top` largest "groups"
  std::string filter;               // adds "filter"; the processes are those that match
  // Called before the processes from `begin` to `end` are written, kNamedBatch at a time, for a
  // driver that names its rows as they are written; null: they are named already.
  static constexpr size_t kNamedBatch = 4096;
  std::function<void(size_t begin, size_t end)> name_rows;
};

// The document, without a line end: time, host, status, ok (snapshot_ok), the sources' health,
// devices and the first `top` processes (with a history, each with the most memory it held while
// watched and when it was first seen); figures that are not known are null.
std::string snapshot_json(const Snapshot& snapshot, long top, const JsonContext& context);
// The same written into `sink` row by row.
void write_snapshot_json(const Snapshot& snapshot, long top, const JsonContext& context,
                         TextSink& sink);
