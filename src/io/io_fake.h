// The scripted transport: a velkor_io answering from route tables.
#pragma once

#include "velkor-io.h"

// Sets the POST route for the pair (url, body_contains): a POST to url whose
// body contains body_contains answers http_code with a copy of resp.
// Returns 0, -1 for a NULL argument, -5 out of memory (route unchanged).
int lqdmc_fake_set_post(const char *url, const char *body_contains, int http_code,
                        const char *resp);
// Requests answered by any route since the last reset.
unsigned long lqdmc_fake_total(void);
// Would record a search packet sent in scripted mode; live search is refused
// there, so it records nothing.
void lqdmc_fake_store_packet(const char *pkt, const char *from);
// The scripted transport's record.
const velkor_io *lqdmc_io_fake(void);
