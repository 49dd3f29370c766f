// The application's eight widgets in its window layout, for request counts and benchmarks.
#pragma once

#include <string>
#include <vector>

#include <quorvel/quorvel.h>

struct AppWidgets {
  GtkLabel title, status, top_caption, summary;
  TListView table;
  GtkEntry top;
  GtkButton refresh, example;

  AppWidgets(Display* d, int screen, Window w, GC gc, SStyle_Manager* styles)
      : title(d, screen, w, gc, styles, 20, 12, 920, 26),
        status(d, screen, w, gc, styles, 20, 40, 920, 26),
        top_caption(d, screen, w, gc, styles, 20, 545, 50, 34),
        summary(d, screen, w, gc, styles, 20, 600, 920, 28),
        table(d, screen, w, gc, styles, 20, 70, 920, 460),
        top(d, screen, w, gc, styles, 75, 545, 60, 34),
        refresh(d, screen, w, gc, styles, 150, 545, 120, 34),
        example(d, screen, w, gc, styles, 290, 545, 180, 34) {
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
