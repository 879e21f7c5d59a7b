// A small GTK window for the accessibility tests: a button, a text field with a placeholder,
// a label and a list in a scroll area that shows only its first rows; with --menubar, a menu bar
// (File, Edit, View, with plain, check and radio items) above them and a spin button and a
// slider below; --undecorated asks the window manager for no frame. It writes "ready" on
// standard output once its window is mapped.
//
//   kelo-ax-fixture [--title T] [--rows N] [--buttons N] [--at X,Y] [--menubar 1] [--undecorated 1]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

gboolean announce(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

GtkWidget* menu(GtkWidget* bar, const char* title) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  return menu;
}

GtkWidget* menuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = menu(bar, "File");
  gtk_menu_shell_append(GTK_MENU_SHELL(file), gtk_menu_item_new_with_label("Open"));
  gtk_menu_shell_append(GTK_MENU_SHELL(file), gtk_menu_item_new_with_label("Quit"));
  GtkWidget* edit = menu(bar, "Edit");
  gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_check_menu_item_new_with_label("Wrap lines"));
  GtkWidget* view = menu(bar, "View");
  GtkWidget* small = gtk_radio_menu_item_new_with_label(nullptr, "Small");
  gtk_menu_shell_append(GTK_MENU_SHELL(view), small);
  gtk_menu_shell_append(GTK_MENU_SHELL(view), gtk_radio_menu_item_new_with_label_from_widget(
                                                  GTK_RADIO_MENU_ITEM(small), "Large"));
  return bar;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string title = "Kelo AX fixture";
  int rows = 30, buttons = 0, x = 100, y = 100;
  bool menus = false, undecorated = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--menubar")) menus = true;
    if (!std::strcmp(argv[i], "--undecorated")) undecorated = true;
    if (!std::strcmp(argv[i], "--title")) title = argv[i + 1];
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--buttons")) buttons = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--at")) std::sscanf(argv[i + 1], "%d,%d", &x, &y);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
  gtk_window_move(GTK_WINDOW(window), x, y);
  if (undecorated) gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(announce), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (menus) gtk_box_pack_start(GTK_BOX(box), menuBar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("Press me"), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Type here");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Status: ready"), FALSE, FALSE, 0);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroll, -1, 120);
  GtkWidget* list = gtk_list_box_new();
  for (int i = 1; i <= rows; ++i) {
    gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(("Row " + std::to_string(i)).c_str()), -1);
  }
  gtk_container_add(GTK_CONTAINER(scroll), list);
  gtk_box_pack_start(GTK_BOX(box), scroll, buttons == 0, TRUE, 0);

  if (buttons > 0) {
    GtkWidget* grid = gtk_flow_box_new();
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(grid), 20);
    for (int i = 1; i <= buttons; ++i) {
      gtk_container_add(GTK_CONTAINER(grid), gtk_button_new_with_label(("B" + std::to_string(i)).c_str()));
    }
    gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);
  }
  if (menus) {
    gtk_box_pack_start(GTK_BOX(box), gtk_spin_button_new_with_range(0, 10, 1), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 10, 1), FALSE, FALSE, 0);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
