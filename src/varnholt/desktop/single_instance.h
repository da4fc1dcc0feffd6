#pragma once
// One desktop application per user session: the first start owns the application id on
// the session bus (a GApplication, the part of a GtkApplication that does this; the
// window and its loop stay the program's own); a later start asks it to raise its window
// and ends, so that two windows never work on the same settings and backups. Without a
// session bus every start runs on its own (the settings file has its own lock for that).

#include <functional>

typedef struct _GApplication GApplication;

namespace varnholt {

// The id of the desktop entry and the AppStream metadata (packaging/).
inline constexpr const char* APPLICATION_ID = "io.varnholt.Varnholt";

class SingleInstance {
 public:
  // Registers `application_id` on the session bus, after gtk_init. When another process
  // owns it, that one is asked to raise its window before this returns.
  explicit SingleInstance(const char* application_id);
  // Gives the id up (release).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether another process owns the id and has been asked to show its window: this
  // start has nothing more to do.
  bool handed_over() const { return _handed_over; }
  // Runs `raise` on the main loop whenever a later start asks for the window.
  void on_raise(std::function<void()> raise);
  // Gives the id up, so that a start from now on runs on its own: for a window that has
  // closed while the process still winds down.
  void release();

 private:
  GApplication* _application = nullptr;
  bool _handed_over = false;
  std::function<void()> _raise;
};

}  // namespace varnholt
