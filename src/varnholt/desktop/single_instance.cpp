#include "varnholt/desktop/single_instance.h"

#include <gio/gio.h>

#include "varnholt/desktop/desktop_logging.h"

namespace varnholt {
namespace {

void on_activate(GApplication*, gpointer data) {
  auto* raise = static_cast<std::function<void()>*>(data);
  desktop_logger().info("Another start of the application asked for this window");
  if (*raise) (*raise)();
}

}  // namespace

SingleInstance::SingleInstance(const char* application_id)
    : _application(g_application_new(application_id, G_APPLICATION_DEFAULT_FLAGS)) {
  g_signal_connect(_application, "activate", G_CALLBACK(on_activate), &_raise);
  GError* error = nullptr;
  if (!g_application_register(_application, nullptr, &error)) {
    // Runs on its own, as without a session bus.
    desktop_logger().warning(std::string("Application id not registered: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return;
  }
  if (!g_application_get_is_remote(_application)) return;
  g_application_activate(_application);
  // The request is sent without waiting for an answer: it must have left before we end.
  if (GDBusConnection* bus = g_application_get_dbus_connection(_application)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  _handed_over = true;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::on_raise(std::function<void()> raise) { _raise = std::move(raise); }

void SingleInstance::release() {
  if (_application == nullptr) return;
  g_signal_handlers_disconnect_by_data(_application, &_raise);
  // The last reference: the id leaves the bus with the application.
  g_clear_object(&_application);
}

}  // namespace varnholt
