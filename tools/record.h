// Recordings: one JSON file with every HTTP exchange a run made and every
// device it found, which a replay answers from exactly as the devices did.
//
//   {"lqdmc_recording":1,"library":"1.0.0","command":["ls","NAS"],
//    "settings":{"browse_page":"64"},
//    "devices":[{"location":..,"udn":..,"device_type":..}],
//    "exchanges":[{"method":"POST","url":..,"headers":[..],"request":..,
//                  "status":200,"body":..,"ms":3}, {"method":"GET",..,"error":..}]}
//
// Texts that are not valid UTF-8 (a device's body may be Latin-1) are kept
// byte for byte as "<name>_base64".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host_io.h"
#include "velkor-io.h"

struct RecDevice {
  std::string location, udn, device_type;
};

struct Recording {
  std::string library;
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<RecDevice> devices;
  std::vector<Exchange> exchanges;
};

std::string recording_json(const Recording &r);
// Reads a recording; false with a message in err.
bool recording_parse(const std::string &text, Recording &r, std::string &err);

// A transport answering from r, which must outlive it.  A request is
// answered by the first recorded exchange of the same method, URL and body
// not used yet, else by the last one used; a SOAP request whose body
// differs in form only (same action and arguments) matches too.
velkor_io replay_io(Recording *r);
// Releases what replay_io made; the library must no longer hold the record.
void replay_close(velkor_io &io);
// The recorded duration of the exchange the calling thread was last
// answered with.
long replay_last_ms();

// The argument elements of a SOAP action body, as name=value lines
// (what a replay compares when bodies differ).
std::string soap_args(const std::string &body);
