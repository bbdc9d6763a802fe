// Fuzz target: the device URI of --device and of a config's "device". Whatever the text,
// parse_device_uri() either refuses it with a one-line usage error or returns a URI whose fields
// are consistent with the text: "sim" alone is the simulator; a TCP unit has a host that is not
// empty and holds no control character, space, slash, '?', '#', '@' or bracket, and a port 1 to
// 65535; a serial line has a path that is not empty and holds no control character or '?', at a
// supported speed, with 1 or 2 stop bits and 7 or 8 data bits, each option that is not the
// default named in the text. format_device_uri() of what it returns reads back to the same fields.
//
// Input: the URI's text, every byte of it (NUL included).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "base/errors.h"
#include "host_fuzz.h"
#include "ports/port.h"

namespace {

constexpr const char* kTarget = "fuzz_device_uri";

using znehost::DeviceUri;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The number after the text's last ':', or -1 when anything but digits follow it.
long port_of(const std::string& text) {
  const std::string digits = text.substr(text.rfind(':') + 1);
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stol(digits);
}

bool same(const DeviceUri& a, const DeviceUri& b) {
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.baud == b.baud && a.parity == b.parity && a.stop_bits == b.stop_bits &&
         a.data_bits == b.data_bits;
}

void check_fields(const std::string& text, const DeviceUri& uri) {
  switch (uri.kind) {
    case DeviceUri::Kind::sim:
      HOST_CHECK(text == "sim");
      break;
    case DeviceUri::Kind::tcp:
      HOST_CHECK(starts_with(text, "tcp://"));
      HOST_CHECK(!uri.host.empty());
      HOST_CHECK(!host_fuzz::has_control(uri.host));
      HOST_CHECK(uri.host.find_first_of("/?#@ []") == std::string::npos);
      HOST_CHECK(uri.port >= 1);
      // The text is the host, bracketed or not, then ':' and the port in digits.
      HOST_CHECK(text.compare(6, uri.host.size(), uri.host) == 0 ||
                 text.compare(6, uri.host.size() + 2, "[" + uri.host + "]") == 0);
      HOST_CHECK(port_of(text) == uri.port);
      break;
    case DeviceUri::Kind::serial:
      HOST_CHECK(starts_with(text, "serial:"));
      HOST_CHECK(!uri.path.empty());
      HOST_CHECK(!host_fuzz::has_control(uri.path));
      HOST_CHECK(uri.path.find('?') == std::string::npos);
      HOST_CHECK(text.compare(7, uri.path.size(), uri.path) == 0);
      HOST_CHECK(znehost::is_supported_baud(uri.baud));
      HOST_CHECK(uri.stop_bits == 1 || uri.stop_bits == 2);
      HOST_CHECK(uri.data_bits == 7 || uri.data_bits == 8);
      // Options other than the default are named in the text.
      HOST_CHECK(uri.parity == DeviceUri::Parity::none ||
                 text.find(uri.parity == DeviceUri::Parity::even ? "parity=even" : "parity=odd") !=
                     std::string::npos);
      HOST_CHECK(uri.stop_bits == 1 || text.find("stop=2") != std::string::npos);
      HOST_CHECK(uri.data_bits == 8 || text.find("data=7") != std::string::npos);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DeviceUri uri;
  try {
    uri = znehost::parse_device_uri(text);
  } catch (const znehost::HostError& e) {
    const std::string message = e.what();
    HOST_CHECK(e.exit_code() == znehost::kExitUsage);
    HOST_CHECK(!message.empty());
    // One line, as the command prints it: the text is quoted only once it holds no control
    // character.
    HOST_CHECK(!host_fuzz::has_control(message));
    return 0;
  } catch (const std::exception&) {
    HOST_FAIL("parse_device_uri threw something other than HostError");
  }
  HOST_CHECK(!host_fuzz::has_control(text));
  check_fields(text, uri);

  const std::string again = znehost::format_device_uri(uri);
  DeviceUri reread;
  try {
    reread = znehost::parse_device_uri(again);
  } catch (const std::exception&) {
    HOST_FAIL("the formatted URI does not parse");
  }
  HOST_CHECK(same(uri, reread));
  HOST_CHECK(znehost::format_device_uri(reread) == again);
  return 0;
}
