// Renderers for the casting tests: a description with the services a test
// names, the search reply that announces it, and the control URL of each
// service, so a test can put renderers into the registry by injection.
#pragma once

#include <string>
#include <vector>

#include "lqdmc.h"

namespace cast_test {

inline std::string location_of(int n) {
  return "http://10.0.0." + std::to_string(n) + ":49152/desc.xml";
}

// The control URL of a service fragment ("AVTransport:1") on renderer n.
inline std::string control_of(int n, const std::string &frag) {
  std::string f = frag;
  for (char &c : f)
    if (c == ':') c = '_';
  return "http://10.0.0." + std::to_string(n) + ":49152/ctl/" + f;
}

// A renderer's description listing the given service fragments in order.
inline std::string renderer_desc(int n, const std::string &udn,
                                 const std::vector<std::string> &frags) {
  std::string s =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
      "<friendlyName>Renderer " +
      std::to_string(n) + "</friendlyName><UDN>" + udn + "</UDN><serviceList>";
  for (const std::string &f : frags)
    s += "<service><serviceType>urn:schemas-upnp-org:service:" + f +
         "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId><controlURL>" +
         control_of(n, f) + "</controlURL></service>";
  return s + "</serviceList></device></root>";
}

inline std::string renderer_reply(int n, const std::string &udn) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
         "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: " +
         udn + "::urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: " + location_of(n) +
         "\r\n\r\n";
}

// The usual services of a renderer, version 1 throughout.
inline const std::vector<std::string> V1 = {"AVTransport:1", "RenderingControl:1",
                                            "ConnectionManager:1"};

}  // namespace cast_test
