// The XML reader's full event loop beside the peers found on this machine
// (expat SAX, libxml2's xmlTextReader, rapidxml), each making the same visit
// over the same documents: every element name, every attribute name and
// value, every piece of text.  Two document sets: 16 DIDL-Lite pages, and
// the same pages each escaped inside a SOAP BrowseResponse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "didl_pages.h"
#include "base/text.h"
#include "markup/xml.h"

#ifdef HAVE_EXPAT
#include <expat.h>
#endif
#ifdef HAVE_LIBXML2
#include <libxml/xmlreader.h>
#endif
#ifdef HAVE_RAPIDXML
#include <rapidxml.hpp>
#endif

namespace {

// What each visit adds up, so that the work cannot be optimised away and the
// peers can be seen to agree on the number of elements and attributes.
struct tally {
  // Sums run over all rounds of a benchmark; report() divides the two counts back to one round.
  size_t elements = 0;
  size_t attrs = 0;
  size_t bytes = 0;  // name, value and text bytes seen
};

// Set 0 is the plain pages and any other number the SOAP-wrapped ones, matching the "soap"
// argument of the registrations.
const std::vector<std::string> &docs(int set) {
  return set == 0 ? didl_bench::didl_pages() : didl_bench::didl_soap_pages();
}

// Throughput is based on the input size, not on t.bytes, so each peer is measured against the same
// figure. The counters are per round: 100 rounds over documents with 500 elements add up to 50000
// and report 500. Zero rounds would divide by zero, hence the test.
void report(benchmark::State &state, const std::vector<std::string> &d, const tally &t, size_t rounds) {
  state.SetBytesProcessed(static_cast<int64_t>(didl_bench::total_bytes(d) * rounds));
  if (rounds) {
    state.counters["elements"] = static_cast<double>(t.elements / rounds);
    state.counters["attrs"] = static_cast<double>(t.attrs / rounds);
  }
}

void BM_lqdmc(benchmark::State &state) {
  const auto &d = docs(static_cast<int>(state.range(0)));
  tally t;
  size_t rounds = 0;
  for (auto _ : state) {
    for (const std::string &s : d) {
      char err[MSG_CAP];
      // Opening and closing a reader for each document is part of the timed work. A failed open
      // leaves its message in err, as there is no reader to hold it.
      xmlrd *x = xml_open(s.data(), s.size(), err, sizeof err);
      if (!x) {
        state.SkipWithError(err);
        return;
      }
      const char *name;
      size_t n;
      int ev;
      // A positive result is an event, zero ends the document and a negative one is an error,
      // which is why ev is tested again after the loop.
      while ((ev = xml_next(x, &name, &n)) > 0) {
        t.bytes += n;
        if (ev == XML_EV_START) {
          t.elements++;
          for (int i = 0; i < x->nattr; i++) {
            t.attrs++;
            t.bytes += std::strlen(x->attr[i].name) + std::strlen(x->attr[i].val);
          }
        }
      }
      if (ev < 0) {
        // The message lives in the reader, so it is handed over before xml_close.
        state.SkipWithError(x->err);
        xml_close(x);
        return;
      }
      xml_close(x);
    }
    rounds++;
  }
  benchmark::DoNotOptimize(t.bytes);
  report(state, d, t, rounds);
}
BENCHMARK(BM_lqdmc)->Arg(0)->Arg(1)->ArgName("soap");

#ifdef HAVE_EXPAT
void XMLCALL ex_start(void *ud, const XML_Char *name, const XML_Char **atts) {
  tally *t = static_cast<tally *>(ud);
  t->elements++;
  t->bytes += std::strlen(name);
  // expat passes names and values alternately in one array ended by a null pointer, so the step is
  // two and atts[i + 1] is the value.
  for (int i = 0; atts[i]; i += 2) {
    t->attrs++;
    t->bytes += std::strlen(atts[i]) + std::strlen(atts[i + 1]);
  }
}
// expat also calls this for an empty element such as <a/>, whereas xmlTextReader reports no end
// node for one, so byte totals may differ between peers while element counts agree.
void XMLCALL ex_end(void *ud, const XML_Char *name) {
  static_cast<tally *>(ud)->bytes += std::strlen(name);
}
// The text is not terminated and one run may arrive in several calls; adding up len gives the same
// sum however it is split.
void XMLCALL ex_text(void *ud, const XML_Char *s, int len) {
  static_cast<tally *>(ud)->bytes += static_cast<size_t>(len);
  benchmark::DoNotOptimize(s);
}

void BM_expat(benchmark::State &state) {
  const auto &d = docs(static_cast<int>(state.range(0)));
  tally t;
  size_t rounds = 0;
  XML_Parser p = XML_ParserCreate(nullptr);
  for (auto _ : state) {
    for (const std::string &s : d) {
      // The reset lets one parser serve every document, but it clears the handlers and user data,
      // so they are set again each time.
      XML_ParserReset(p, nullptr);
      XML_SetUserData(p, &t);
      XML_SetElementHandler(p, ex_start, ex_end);
      XML_SetCharacterDataHandler(p, ex_text);
      if (XML_Parse(p, s.data(), static_cast<int>(s.size()), 1) != XML_STATUS_OK) {
        state.SkipWithError(XML_ErrorString(XML_GetErrorCode(p)));
        XML_ParserFree(p);
        return;
      }
    }
    rounds++;
  }
  XML_ParserFree(p);
  benchmark::DoNotOptimize(t.bytes);
  report(state, d, t, rounds);
}
BENCHMARK(BM_expat)->Arg(0)->Arg(1)->ArgName("soap");
#endif

#ifdef HAVE_LIBXML2
void BM_xmlTextReader(benchmark::State &state) {
  const auto &d = docs(static_cast<int>(state.range(0)));
  tally t;
  size_t rounds = 0;
  for (auto _ : state) {
    for (const std::string &s : d) {
      xmlTextReaderPtr r = xmlReaderForMemory(s.data(), static_cast<int>(s.size()), nullptr, nullptr, 0);
      int rc;
      // Read returns 1 for a node, 0 at the end and -1 on error, so any nonzero rc after the loop
      // means failure.
      while ((rc = xmlTextReaderRead(r)) == 1) {
        int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_ELEMENT) {
          t.elements++;
          t.bytes += std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstName(r)));
          // This moves the reader onto each attribute in turn, so the element's own name has to be
          // taken before the loop.
          while (xmlTextReaderMoveToNextAttribute(r) == 1) {
            t.attrs++;
            t.bytes += std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstName(r))) +
                       std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstValue(r)));
          }
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
          t.bytes += std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstName(r)));
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                   type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE) {
          t.bytes += std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstValue(r)));
        }
      }
      xmlFreeTextReader(r);
      if (rc != 0) {
        state.SkipWithError("xmlTextReader failed");
        return;
      }
    }
    rounds++;
  }
  benchmark::DoNotOptimize(t.bytes);
  report(state, d, t, rounds);
}
BENCHMARK(BM_xmlTextReader)->Arg(0)->Arg(1)->ArgName("soap");
#endif

#ifdef HAVE_RAPIDXML
// Starts at the children, so the document node itself is not counted, and recurses once per
// nesting level. Text is counted from data and CDATA nodes alone; an element's own value repeats
// its first data node and would count twice.
void rx_visit(const rapidxml::xml_node<> *n, tally &t) {
  for (const rapidxml::xml_node<> *c = n->first_node(); c; c = c->next_sibling()) {
    if (c->type() == rapidxml::node_element) {
      t.elements++;
      t.bytes += c->name_size();
      for (const rapidxml::xml_attribute<> *a = c->first_attribute(); a; a = a->next_attribute()) {
        t.attrs++;
        t.bytes += a->name_size() + a->value_size();
      }
      rx_visit(c, t);
    } else if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata) {
      t.bytes += c->value_size();
    }
  }
}

// rapidxml parses in place and destroys its input, so every round parses
// fresh copies; making them is not timed.
void BM_rapidxml(benchmark::State &state) {
  const auto &d = docs(static_cast<int>(state.range(0)));
  std::vector<std::vector<char>> copies(d.size());
  tally t;
  size_t rounds = 0;
  rapidxml::xml_document<> doc;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < d.size(); i++) {
      copies[i].assign(d[i].begin(), d[i].end());
      // rapidxml takes no length and stops at a zero byte, so the copy needs a terminator.
      copies[i].push_back(0);
    }
    state.ResumeTiming();
    for (auto &c : copies) {
      // Releases the previous document's node memory; parse alone drops the old nodes but does not
      // free their pool.
      doc.clear();
      doc.parse<0>(c.data());
      rx_visit(&doc, t);
    }
    rounds++;
  }
  benchmark::DoNotOptimize(t.bytes);
  report(state, d, t, rounds);
}
BENCHMARK(BM_rapidxml)->Arg(0)->Arg(1)->ArgName("soap");
#endif

// The floor: one memchr from each '<' to the next, nothing else.
void BM_memchr_floor(benchmark::State &state) {
  const auto &d = docs(static_cast<int>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string &s : d) {
      const char *p = s.data(), *e = p + s.size();
      // Stepping past each hit keeps p at or below e. After a '<' in the last byte the remaining
      // length is 0, so memchr returns null and the loop ends.
      while ((p = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(e - p))))) {
        hits++;
        p++;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(static_cast<int64_t>(didl_bench::total_bytes(d) * state.iterations()));
}
BENCHMARK(BM_memchr_floor)->Arg(0)->Arg(1)->ArgName("soap");

}  // namespace

BENCHMARK_MAIN();
