// The application's eight widgets in its window layout, for request counts and benchmarks.
// Only for programs that link the app library (its layout.h gives the places).
#pragma once

#include <string>
#include <vector>

#include <quorvel/quorvel.h>

#include "layout.h"

// The places of the default 960x680 window, as the application computes them.
inline const Layout& app_scene_layout() {
  static const Layout layout = compute_layout(960, 680, 0);
  return layout;
}

struct AppWidgets {
  GtkLabel title, status, top_caption, summary;
  TListView table;
  GtkEntry top;
  GtkButton refresh, example;

  AppWidgets(Display* d, int screen, Window w, GC gc, SStyle_Manager* styles)
      : title(place<decltype(title)>(d, screen, w, gc, styles, app_scene_layout().title)),
        status(place<decltype(status)>(d, screen, w, gc, styles, app_scene_layout().status)),
        top_caption(
            place<decltype(top_caption)>(d, screen, w, gc, styles, app_scene_layout().top_label)),
        summary(place<decltype(summary)>(d, screen, w, gc, styles, app_scene_layout().summary)),
        table(place<decltype(table)>(d, screen, w, gc, styles, app_scene_layout().table)),
        top(place<decltype(top)>(d, screen, w, gc, styles, app_scene_layout().top_entry)),
        refresh(place<decltype(refresh)>(d, screen, w, gc, styles, app_scene_layout().refresh)),
        example(place<decltype(example)>(d, screen, w, gc, styles, app_scene_layout().example)) {
    title.set_text("vramtally -- top processes by GPU memory");
    status.set_text("live: 24 GPU processes");
    top_caption.set_text("Top:");
    summary.set_text("24 GPU processes, 98304 MiB in total");
    table.columns.clear();
    table.add_column("PID", 90);
    table.add_column("GPU MEM", 140);
    table.add_column("COMMAND", 660);
    table.items.clear();
    for (int i = 0; i < 24; ++i)
      table.items.push_back({std::to_string(4000 + 17 * i), std::to_string(8192 - 256 * i) + " MiB",
                             "python3 train_model_" + std::to_string(i) + ".py --epochs 40"});
    top.set_text("10");
    top.placeholder = "";
    refresh.text = "Refresh";
    example.text = "Show example data";
  }

  template <class Widget>
  static Widget place(Display* d, int screen, Window w, GC gc, SStyle_Manager* styles,
                      const Rect& r) {
    return Widget(d, screen, w, gc, styles, r.x, r.y, r.w, r.h);
  }

  void draw_all() {
    title.draw();
    status.draw();
    table.draw();
    top_caption.draw();
    top.draw();
    refresh.draw();
    example.draw();
    summary.draw();
  }
};
