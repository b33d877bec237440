// SOAP action request parser: whole requests from tests/fixtures/soap (y_*
// must parse to the .values beside them, n_* must fail with the .err
// message), then the limits and every failure on small inline documents.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "markup/soap_request.h"

namespace {

const std::string FIX_DIR = std::string(LQDMC_FIXTURES) + "/soap/";

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> fixtures(char kind) {
  std::vector<std::string> names;
  if (DIR *d = opendir(FIX_DIR.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 6 && n[0] == kind && n[1] == '_' && n.ends_with(".xml")) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Parses doc; returns r->err on failure and "" on success (r then owns the
// values and the caller frees them).
std::string parse(const std::string &doc, soap_req *r) {
  return soap_parse(doc.data(), doc.size(), r) == 0 ? "" : r->err;
}

std::string fail_of(const std::string &doc) {
  soap_req r;
  int rc = soap_parse(doc.data(), doc.size(), &r);
  std::string msg = rc == 0 ? "(accepted)" : r.err;
  if (rc != 0) {
    EXPECT_EQ(r.nargs, 0);
  }
  soap_free(&r);
  return msg;
}

// A minimal request around the given action element text.
std::string envelope(const std::string &action) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + action +
         "</s:Body></s:Envelope>";
}

std::string args_doc(const std::string &args) {
  return envelope("<u:A xmlns:u=\"urn:x\">" + args + "</u:A>");
}

}  // namespace

TEST(Soap, AcceptedFixtures) {
  std::vector<std::string> names = fixtures('y');
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    soap_req r;
    ASSERT_EQ(parse(slurp(FIX_DIR + name + ".xml"), &r), "");
    std::ifstream v(FIX_DIR + name + ".values");
    std::string line;
    int arg = 0;
    while (std::getline(v, line)) {
      size_t t1 = line.find('\t');
      std::string key = line.substr(0, t1), rest = line.substr(t1 + 1);
      if (key == "action") {
        EXPECT_STREQ(r.action, rest.c_str());
      } else if (key == "ns") {
        EXPECT_STREQ(r.ns, rest.c_str());
      } else if (key == "arg") {
        size_t t2 = rest.find('\t');
        ASSERT_LT(arg, r.nargs);
        EXPECT_STREQ(r.args[arg].name, rest.substr(0, t2).c_str());
        EXPECT_STREQ(r.args[arg].val, rest.substr(t2 + 1).c_str());
        arg++;
      }
    }
    EXPECT_EQ(r.nargs, arg);
    soap_free(&r);
    EXPECT_EQ(r.nargs, 0);
  }
}

TEST(Soap, RefusedFixtures) {
  std::vector<std::string> names = fixtures('n');
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::string want = slurp(FIX_DIR + name + ".err");
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(fail_of(slurp(FIX_DIR + name + ".xml")), want);
  }
}

TEST(Soap, Namespaces) {
  struct {
    const char *doc;
    const char *action, *ns;
  } cases[] = {
      // The newest default declaration in scope wins.
      {"<E xmlns=\"urn:a\"><Body xmlns=\"urn:b\"><Act/></Body></E>", "Act", "urn:b"},
      // No declaration at all: empty, and still a success.
      {"<E><Body><Act/></Body></E>", "Act", ""},
      // An undeclared prefix finds nothing, not the default.
      {"<E xmlns=\"urn:a\"><Body><u:Act/></Body></E>", "Act", ""},
      // A declaration on a closed sibling has left scope.
      {"<E xmlns:u=\"urn:outer\"><H xmlns:u=\"urn:gone\"/><Body><u:Act/></Body></E>", "Act", "urn:outer"},
      // The whole prefix is compared.
      {"<E xmlns:uu=\"urn:uu\" xmlns:u=\"urn:u\"><Body><uu:Act/></Body></E>", "Act", "urn:uu"},
      // References in the URI are decoded; single quotes work too.
      {"<E><Body><u:Act xmlns:u='urn:a&amp;b&#x41;'/></Body></E>", "Act", "urn:a&bA"},
      // Body is found under any prefix and at any depth.
      {"<x><y><soap:Body><m:Go xmlns:m=\"urn:m\"></m:Go></soap:Body></y></x>", "Go", "urn:m"},
      // Only the first colon separates the local name.
      {"<Body><a:b:Act xmlns:a=\"urn:a\"/></Body>", "b:Act", "urn:a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    soap_req r;
    ASSERT_EQ(parse(c.doc, &r), "");
    EXPECT_STREQ(r.action, c.action);
    EXPECT_STREQ(r.ns, c.ns);
    soap_free(&r);
  }
}

TEST(Soap, NamespaceLimits) {
  std::string uri_max(SOAP_NS_CAP - 1, 'u');
  soap_req r;
  ASSERT_EQ(parse(envelope("<u:A xmlns:u=\"" + uri_max + "\"/>"), &r), "");
  EXPECT_EQ(r.ns, uri_max);
  EXPECT_EQ(fail_of(envelope("<u:A xmlns:u=\"" + uri_max + "u\"/>")), "bad namespace URI");
  // The limit counts decoded bytes: 126 letters and one reference fit.
  ASSERT_EQ(parse(envelope("<u:A xmlns:u=\"" + std::string(SOAP_NS_CAP - 2, 'u') + "&amp;\"/>"), &r), "");
  EXPECT_EQ(std::strlen(r.ns), SOAP_NS_CAP - 1);
  EXPECT_EQ(fail_of(envelope("<u:A xmlns:u=\"urn:&nbsp;\"/>")), "bad namespace URI");

  // 64 declarations fill the table; the action's own is then an ordinary
  // attribute, so its namespace stays empty (and is only checked for
  // references).
  std::string decls;
  for (int i = 0; i < 63; i++) decls += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
  std::string full = "<s:Envelope xmlns:s=\"urn:env\"" + decls + "><s:Body>";
  ASSERT_EQ(parse(full + "<u:A xmlns:u=\"urn:x\"/></s:Body></s:Envelope>", &r), "");
  EXPECT_STREQ(r.ns, "");
  ASSERT_EQ(parse(full + "<p62:A/></s:Body></s:Envelope>", &r), "");
  EXPECT_STREQ(r.ns, "urn:62");
  EXPECT_EQ(fail_of(full + "<u:A xmlns:u=\"&bad;\"/></s:Body></s:Envelope>"), "bad entity in attribute");

  // A long prefix is kept cut, so the uncut prefix no longer matches it.
  std::string p31(31, 'p'), p40(40, 'p');
  ASSERT_EQ(parse(envelope("<" + p31 + ":A xmlns:" + p31 + "=\"urn:31\"/>"), &r), "");
  EXPECT_STREQ(r.ns, "urn:31");
  ASSERT_EQ(parse(envelope("<" + p40 + ":A xmlns:" + p40 + "=\"urn:40\"/>"), &r), "");
  EXPECT_STREQ(r.ns, "");
}

TEST(Soap, ArgumentValues) {
  struct {
    const char *args;
    const char *name, *val;
  } cases[] = {
      {"<X/>", "X", ""},
      {"<X></X>", "X", ""},
      {"<X><![CDATA[a<b>&amp;]]></X>", "X", "a<b>&amp;"},
      {"<X>a<![CDATA[&]]>b&lt;c<!-- no --><?pi x?>d</X>", "X", "a&b<cd"},
      {"<X>&#233;&#x1F600;</X>", "X", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"<X>\xc3\xa9 \t\r\n</X>", "X", "\xc3\xa9 \t\r\n"},
      {"<d:X xmlns:d=\"urn:d\" attr='v'>1</d:X >", "X", "1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    soap_req r;
    ASSERT_EQ(parse(args_doc(c.args), &r), "");
    ASSERT_EQ(r.nargs, 1);
    EXPECT_STREQ(r.args[0].name, c.name);
    EXPECT_STREQ(r.args[0].val, c.val);
    soap_free(&r);
  }
}

TEST(Soap, Failures) {
  struct {
    std::string doc;
    const char *msg;
  } cases[] = {
      {"<", "truncated or malformed XML"},
      {"<E><Body><A/></Body></E><", "truncated or malformed XML"},
      {"<E><!-- open", "truncated or malformed XML"},
      {"<E><!---->", "unclosed element"},  // the shortest comment is fine
      {"<E><![CDATA[x]]", "truncated or malformed XML"},
      {"<?xml version='1.0'", "truncated or malformed XML"},
      {"<?>", "truncated or malformed XML"},
      {"<!DOCTYPE x>", "DTD / declaration not allowed"},
      {"<E><!ENTITY x 'y'>", "DTD / declaration not allowed"},
      {"<E><!-", "DTD / declaration not allowed"},
      {"<E><![CDAT[x]]>", "DTD / declaration not allowed"},
      {"< E>", "malformed tag"},
      {"<>", "malformed tag"},
      {"<E a>", "truncated or malformed XML"},
      {"<E a=b>", "truncated or malformed XML"},
      {"<E a=\"b>", "truncated or malformed XML"},
      {"<E a=\"b\"", "truncated or malformed XML"},
      {"<E/ >", "truncated or malformed XML"},
      {"<E", "truncated or malformed XML"},
      {"<E \"b\">", "malformed attribute"},
      {"<E a=\"<\">", "'<' in attribute"},
      {"<E a=\"x<", "'<' in attribute"},
      {"<E a=\"&nbsp;\">", "bad entity in attribute"},
      {"<E a=\"&#0;\">", "bad entity in attribute"},
      {"</E>", "unbalanced end tag"},
      {"<E></E></E>", "unbalanced end tag"},
      {"<E></E x>", "truncated or malformed XML"},
      {"<E></E", "truncated or malformed XML"},
      {"<E>", "unclosed element"},
      {"<E/>", "no s:Body"},
      {"<Body/>", "no action element"},
      {"a & b<E/>", "bad entity or character reference"},
      {args_doc("<X>&#xD800;</X>"), "bad entity or character reference"},
      {args_doc("<X>&#1;</X>"), "bad entity or character reference"},
      {args_doc("<X>&#x110000;</X>"), "bad entity or character reference"},
      {args_doc("<X>&;</X>"), "bad entity or character reference"},
      {args_doc("<X>&amp</X>"), "bad entity or character reference"},
      {args_doc("<X>a<b/></X>"), "element inside an argument"},
      // A self-closed Body holds nothing; what follows it is not its action.
      {"<E><Body/><F><A/></F></E>", "no action element"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(fail_of(c.doc), c.msg);
  }
  // Bad references are found wherever text lies outside an argument.
  EXPECT_EQ(fail_of(envelope("<u:A>&bogus;</u:A>")), "bad entity or character reference");
  // Ordinary attribute values longer than the checked length are not examined.
  EXPECT_EQ(fail_of("<Body a=\"&bad;" + std::string(300, 'x') + "\"><A/></Body>"), "(accepted)");
  EXPECT_EQ(fail_of("<Body a=\"&bad;" + std::string(250, 'x') + "\"><A/></Body>"), "bad entity in attribute");
}

TEST(Soap, InputChecks) {
  soap_req r;
  EXPECT_EQ(soap_parse(nullptr, 10, &r), -1);
  EXPECT_STREQ(r.err, "empty body");
  EXPECT_EQ(soap_parse("", 0, &r), -1);
  EXPECT_STREQ(r.err, "no s:Body");
  std::string nul = args_doc("<X>1</X>");
  nul.back() = '\0';
  EXPECT_EQ(fail_of(nul), "NUL byte in body");
  EXPECT_EQ(soap_parse("x", 1, nullptr), -1);

  // The largest request is accepted whole; one byte more is refused.
  std::string doc = args_doc("<X>1</X>");
  std::string pad = "<!--" + std::string(SOAP_MAX_BODY - doc.size() - 7, '-') + "-->";
  ASSERT_EQ(parse(doc + pad, &r), "");
  soap_free(&r);
  EXPECT_EQ(fail_of(doc + pad + " "), "body over 64 KiB");
}

TEST(Soap, NameAndCountLimits) {
  std::string n63(SOAP_NAME_CAP - 1, 'n'), n64(SOAP_NAME_CAP, 'n');
  soap_req r;
  ASSERT_EQ(parse(envelope("<u:" + n63 + " xmlns:u=\"urn:x\"/>"), &r), "");
  EXPECT_EQ(r.action, n63);
  EXPECT_EQ(fail_of(envelope("<u:" + n64 + "/>")), "action name too long");
  ASSERT_EQ(parse(args_doc("<p:" + n63 + ">v</p:" + n63 + ">"), &r), "");
  EXPECT_EQ(r.args[0].name, n63);
  soap_free(&r);
  EXPECT_EQ(fail_of(args_doc("<" + n64 + ">v</" + n64 + ">")), "argument name too long");

  std::string args;
  for (int i = 0; i < SOAP_MAX_ARGS; i++) args += "<A" + std::to_string(i) + ">" + std::to_string(i) + "</A" + std::to_string(i) + ">";
  ASSERT_EQ(parse(args_doc(args), &r), "");
  ASSERT_EQ(r.nargs, SOAP_MAX_ARGS);
  EXPECT_STREQ(soap_arg_get(&r, "A31"), "31");
  soap_free(&r);
  EXPECT_EQ(fail_of(args_doc(args + "<Z/>")), "more than 32 arguments");

  // Thirty-two open elements are allowed, a thirty-third is not.
  std::string open, close;
  for (int i = 0; i < SOAP_MAX_DEPTH - 3; i++) {
    open += "<d>";
    close += "</d>";
  }
  std::string deep = open + "<Body><A><X>1</X></A></Body>" + close;
  ASSERT_EQ(parse(deep, &r), "");
  soap_free(&r);
  EXPECT_EQ(fail_of("<d>" + deep + "</d>"), "nesting deeper than 32");
  // A self-closing element needs a level too.
  EXPECT_EQ(fail_of(open + "<d><d><d><d/>"), "nesting deeper than 32");
}

TEST(Soap, ValueLimit) {
  std::string max(SOAP_MAX_VAL, 'v');
  soap_req r;
  ASSERT_EQ(parse(args_doc("<X>" + max + "</X>"), &r), "");
  EXPECT_EQ(std::strlen(r.args[0].val), SOAP_MAX_VAL);
  soap_free(&r);
  // Pieces count together; the limit is on raw bytes as they arrive.
  std::string half(SOAP_MAX_VAL / 2, 'v');
  ASSERT_EQ(parse(args_doc("<X>" + half + "<![CDATA[" + half + "]]></X>"), &r), "");
  EXPECT_EQ(std::strlen(r.args[0].val), SOAP_MAX_VAL);
  soap_free(&r);
  struct {
    std::string body;
  } over[] = {
      {max + "v"},
      {half + "<![CDATA[" + half + "v]]>"},
      {"<![CDATA[" + max + "]]>v"},
      {std::string(SOAP_MAX_VAL - 4, 'v') + "&amp;"},
  };
  for (const auto &c : over) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(fail_of(args_doc("<X>" + c.body + "</X>")), "argument over 8 KiB");
  }
  // The scratch value restarts with each argument.
  ASSERT_EQ(parse(args_doc("<X>" + max + "</X><Y>" + max + "</Y>"), &r), "");
  EXPECT_EQ(r.nargs, 2);
  soap_free(&r);
}

TEST(Soap, ArgGet) {
  soap_req r;
  ASSERT_EQ(parse(args_doc("<Id>1</Id><id>2</id><Id>3</Id>"), &r), "");
  EXPECT_STREQ(soap_arg_get(&r, "Id"), "1");
  EXPECT_STREQ(soap_arg_get(&r, "id"), "2");
  EXPECT_EQ(soap_arg_get(&r, "ID"), nullptr);
  EXPECT_EQ(soap_arg_get(&r, nullptr), nullptr);
  EXPECT_EQ(soap_arg_get(nullptr, "Id"), nullptr);
  soap_free(&r);
  EXPECT_EQ(soap_arg_get(&r, "Id"), nullptr);
  soap_free(&r);  // a second free is harmless

  // A failure after some arguments were stored leaves none behind.
  EXPECT_EQ(parse(args_doc("<Id>1</Id><Bad>&x;</Bad>"), &r), "bad entity or character reference");
  EXPECT_EQ(r.nargs, 0);
  EXPECT_EQ(soap_arg_get(&r, "Id"), nullptr);
}

TEST(Soap, OnlyTheActionsChildrenAreArguments) {
  // Grandchildren of the action are refused, elements beside it or after
  // the Body are passed over.
  soap_req r;
  ASSERT_EQ(parse("<E><Body><A><X>1</X></A><B><Y>2</Y></B></Body><H><h><Z>3</Z></h></H></E>", &r), "");
  EXPECT_STREQ(r.action, "A");
  ASSERT_EQ(r.nargs, 1);
  EXPECT_EQ(soap_arg_get(&r, "Y"), nullptr);
  EXPECT_EQ(soap_arg_get(&r, "Z"), nullptr);
  soap_free(&r);
  // A self-closed action has no arguments, whatever follows it.
  ASSERT_EQ(parse("<Body><A/><B><Y>2</Y></B></Body>", &r), "");
  EXPECT_EQ(r.nargs, 0);
  soap_free(&r);
}

TEST(Soap, OutOfMemory) {
  std::string doc = args_doc("<X>1</X><Y/><Z>3</Z>");
  // Allocation 0 is the scratch text, then one per argument value.
  for (long skip = 0; skip <= 4; skip++) {
    SCOPED_TRACE(skip);
    soap_req r;
    lq_alloc_fail(skip, 1);
    int rc = soap_parse(doc.data(), doc.size(), &r);
    long failed = lq_alloc_failed();
    lq_alloc_fail(0, 0);
    if (failed) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(r.err, "out of memory");
      EXPECT_EQ(r.nargs, 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(r.nargs, 3);
      EXPECT_GE(skip, 4);
    }
    soap_free(&r);
  }
}
