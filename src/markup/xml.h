// The XML pull reader for everything that arrives from the network.
#pragma once

#include <cstddef>

// The reader's record and every fixed capacity it keeps (terminators
// included).  One record per document, allocated zero-filled by xml_open.
constexpr size_t XML_MAX_INPUT = 262144;   // largest document a peer may send us
constexpr size_t XML_PROLOG_WINDOW = 4096; // bytes xml_open checks for declarations
constexpr size_t XML_ERR_CAP = 128;        // failure message
constexpr size_t XML_NAME_CAP = 128;       // element name, cut beyond
constexpr size_t XML_TEXT_CAP = 2048;      // text per event; longer runs split
constexpr int XML_MAX_ATTR = 16;           // attributes stored per start tag
constexpr size_t XML_ATTR_NAME_CAP = 64;   // attribute name, cut beyond
constexpr size_t XML_ATTR_VAL_CAP = 512;   // decoded attribute value, cut beyond
constexpr int XML_MAX_DEPTH = 32;          // open elements; deeper is refused

// Events of xml_next (and values of xml_event).
constexpr int XML_EV_FAIL = -1;
constexpr int XML_EV_EOF = 0;  // end of input; also "no event yet" for xml_event
constexpr int XML_EV_START = 1;
constexpr int XML_EV_END = 2;
constexpr int XML_EV_TEXT = 3;

// Values of xmlrd::skip_text.
constexpr int XML_TEXT_DELIVER = 0;
constexpr int XML_TEXT_CHECK = 1;
constexpr int XML_TEXT_PASS = 2;

struct xml_attr_slot {
  char name[XML_ATTR_NAME_CAP];
  char val[XML_ATTR_VAL_CAP];
};

struct xmlrd {
  const char *p;    // read position in the owner's input
  const char *end;  // one past the last input byte
  int depth;        // open elements, as the depth rule counts them
  char err[XML_ERR_CAP];
  int ev;           // last event delivered; failures and the end leave it
  char name[XML_NAME_CAP];
  char text[XML_TEXT_CAP];
  xml_attr_slot attr[XML_MAX_ATTR];
  int nattr;
  int oom;          // set by xml_mark_oom: the reader then reports the end
  // Byte length of each stored attribute value (attr_len[i] equals
  // strlen(attr[i].val) for i < nattr).  The reader knows it as it decodes;
  // an owner that copies several values (the DIDL-Lite parser) is spared a
  // strlen for each.
  unsigned short attr_len[XML_MAX_ATTR];
  // Set by an owner that has no use for the text that follows (0 from
  // xml_open; it may change between calls).  XML_TEXT_CHECK: text runs are
  // checked as usual (a bad reference fails with "bad entity") but neither
  // decoded nor delivered, and xml_next goes on to the next markup.
  // XML_TEXT_PASS: text runs are passed over up to the next '<' unread, for
  // an owner that will never use them (a text cannot hold a '<'), so their
  // references are not checked either.  CDATA sections are still delivered.
  int skip_text;
  const char *start;  // the first input byte, for the offsets of messages
};
static_assert(XML_ATTR_VAL_CAP - 1 <= 0xFFFF, "attr_len holds any stored value's length");

// Opens a reader over n bytes at s (need not be terminated; must outlive the
// reader).  NULL on refusal, with the message in err (capacity errn).
xmlrd *xml_open(const char *s, size_t n, char *err, size_t errn);
// xml_open(s, strlen(s), err, errn) for a terminated text (NULL is refused
// as "empty xml"), without the second pass over the text that looks for a
// 0 byte: the one strlen stops at is outside it.
xmlrd *xml_open_str(const char *s, char *err, size_t errn);
// Next event: 1 start tag, 2 end tag, 3 text (name and namelen then give the
// reader's name or text field), 0 at the end, -1 on failure (message in
// x->err).  Both out-parameters are required.
int xml_next(xmlrd *x, const char **name, size_t *namelen);
int xml_event(xmlrd *x);
int xml_depth(xmlrd *x);
const char *xml_text(xmlrd *x);                    // "" unless the last event was text
const char *xml_attr(xmlrd *x, const char *name);  // NULL unless found on the last start tag
void xml_mark_oom(xmlrd *x);
void xml_close(xmlrd *x);
// Byte offset of the reader's position in its input (0 for NULL).
size_t xml_offset(const xmlrd *x);
// Judges how the reading of a document ended, for an owner whose last
// xml_next returned ev (0 or -1): 0 when the whole document was read (the
// end of the input reached with no element open), else -1 with the message
// in err (capacity errn), led by prefix: "xml error near offset N: " and
// the reader's own message after a failure, or "truncated document at
// offset N (D elements open)" when the input ended inside its root element.
// Every owner that reads a whole document from the network ends with this,
// so that a cut transfer is never taken for a complete one.
int xml_finish(const xmlrd *x, int ev, const char *prefix, char *err, size_t errn);
