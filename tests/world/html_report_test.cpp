// SPDX-License-Identifier: MIT
// The run as an HTML page (--report): the page of the demonstration opened
// in headless Chromium, its drawn timelines read from the rendered DOM
// against the run, and the page's text and data escaped so that no console
// line can break it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "html_report.h"
#include "world_fixture.h"

namespace vaivel::world {
namespace {

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path fresh_dir(const std::string &name) {
  auto d = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

const char *chromium() {
  for (const char *c : {"chromium", "chromium-browser"}) {
    if (std::system((std::string("command -v ") + c + " >/dev/null 2>&1").c_str()) == 0) return c;
  }
  return nullptr;
}

struct Rendered {
  int status = -1;
  std::string dom;     // the DOM after the page's script ran
  std::string errors;  // what the browser logged of the page's console and script errors
};

// Opens `page` in headless Chromium and returns the DOM once its script has
// run, with the page's console messages from the browser's log.
Rendered render(const std::filesystem::path &page) {
  Rendered r;
  const std::filesystem::path dir = page.parent_path();
  const std::string err = (dir / "chromium.log").string();
  // A profile of its own in the test's folder: nothing of the user's is
  // read or written.
  const std::string cmd = std::string(chromium()) +
                          " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                          quoted((dir / "profile").string()) + " --enable-logging=stderr --v=0 --dump-dom " +
                          quoted("file://" + page.string()) + " 2>" + quoted(err);
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.dom.append(buf, n);
  r.status = ::pclose(p);
  std::ifstream log(err);
  std::string line;
  while (std::getline(log, line)) {
    // The page's console and uncaught errors; the browser's own complaints
    // about the machine (no D-Bus, no GPU) are not the page's.
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos) {
      r.errors += line + "\n";
    }
  }
  return r;
}

// The body's start tag, where the script marks its end ("data-rendered")
// and its errors ("data-errors").
std::string body_tag(const std::string &dom) {
  const std::size_t at = dom.find("<body");
  return at == std::string::npos ? "" : dom.substr(at, dom.find('>', at) - at + 1);
}

// Every element of `tag` with `cls` among its classes, as its attributes.
std::vector<std::map<std::string, std::string>> elements(const std::string &dom, const std::string &tag,
                                                         const std::string &cls) {
  std::vector<std::map<std::string, std::string>> out;
  const std::regex element("<" + tag + "\\s([^>]*)>");
  const std::regex attribute("([a-zA-Z-]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), element); it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> attrs;
    const std::string a = (*it)[1];
    for (auto j = std::sregex_iterator(a.begin(), a.end(), attribute); j != std::sregex_iterator(); ++j) {
      attrs[(*j)[1]] = (*j)[2];
    }
    const std::string classes = " " + attrs["class"] + " ";
    if (classes.find(" " + cls + " ") != std::string::npos) out.push_back(attrs);
  }
  return out;
}

class DemoReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(fresh_dir("vaivel-report-demo"));
    SessionOptions o;
    o.report_path = (*dir_ / "demo.html").string();
    o.scenario_name = "scenarios/demo.scn";
    std::ifstream in(std::string(VAIVEL_SCENARIOS) + "/demo.scn");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run_ = new testing::ScenarioRun(testing::run_scenario(text, o));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete run_;
    delete dir_;
  }
  static std::filesystem::path *dir_;
  static testing::ScenarioRun *run_;
};
std::filesystem::path *DemoReport::dir_ = nullptr;
testing::ScenarioRun *DemoReport::run_ = nullptr;

// Nothing outside the page is fetched: no source, link, import or URL (the
// one address in it is the SVG namespace's name).
TEST_F(DemoReport, IsSelfContained) {
  const std::string page = slurp(*dir_ / "demo.html");
  ASSERT_GT(page.size(), 5000u);
  for (const char *outside : {"src=", "href=", "@import", "url(", "https:", "<link", "<iframe", "fetch("}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  std::string rest = page;
  for (std::size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) rest.erase(at, 26);
  EXPECT_EQ(rest.find("http:"), std::string::npos);
  // The settings and the summary table are in the page itself.
  EXPECT_NE(page.find("<th>seed</th><td>1</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>scenario</th><td>scenarios/demo.scn</td>"), std::string::npos);
  for (int n = 1; n <= 3; ++n) EXPECT_NE(page.find("<tr data-node=\"" + std::to_string(n) + "\">"), std::string::npos);
}

// Chromium draws three node timelines whose bands are the run's settled
// LED changes, with a marker for each tilt and a tick for each beacon, and
// the script runs to its end without an error.
TEST_F(DemoReport, ChromiumDrawsTheTimelinesOfTheRun) {
  if (!chromium()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  const Rendered r = render(*dir_ / "demo.html");
  ASSERT_EQ(r.status, 0) << r.dom.substr(0, 500);
  EXPECT_EQ(body_tag(r.dom), "<body data-rendered=\"ok\">") << "the script ran to its end without an error";
  EXPECT_EQ(r.errors, "");
  const auto timelines = elements(r.dom, "svg", "timeline");
  ASSERT_EQ(timelines.size(), 3u);
  const auto bands = elements(r.dom, "rect", "band");
  const auto ticks = elements(r.dom, "line", "tick");
  const auto markers = elements(r.dom, "path", "marker");
  // The elements of a timeline follow its svg element in the DOM, in node
  // order.
  std::vector<std::size_t> starts;
  for (int n = 1; n <= 3; ++n) starts.push_back(r.dom.find("<svg class=\"timeline\" data-node=\"" + std::to_string(n) + "\""));
  std::size_t band = 0;
  for (int n = 1; n <= 3; ++n) {
    std::vector<LedChange> expected{{0, n, "0000"}};
    for (const LedChange &c : run_->leds_of(n)) expected.push_back(c);
    ASSERT_GE(expected.size(), 4u) << "node " << n << ": the start-up flash and the two states";
    for (const LedChange &c : expected) {
      ASSERT_LT(band, bands.size());
      EXPECT_EQ(bands[band].at("data-t"), std::to_string(c.t)) << "node " << n;
      EXPECT_EQ(bands[band].at("data-pattern"), c.pattern) << "node " << n;
      ++band;
    }
  }
  EXPECT_EQ(band, bands.size()) << "no band beyond the run's LED changes";
  std::size_t tx = 0, rx = 0;
  for (const Observed &o : run_->events) {
    if (o.ev == EventKind::BeaconTx) ++tx;
    if (o.ev == EventKind::BeaconRx) ++rx;
  }
  std::size_t tx_ticks = 0, rx_ticks = 0;
  for (const auto &t : ticks) (t.at("data-kind") == "tx" ? tx_ticks : rx_ticks)++;
  EXPECT_EQ(tx_ticks, tx);
  EXPECT_EQ(rx_ticks, rx);
  ASSERT_EQ(markers.size(), 2u) << "the two tilts of the demonstration";
  EXPECT_EQ(markers[0].at("data-t"), "6000000000");
  EXPECT_EQ(markers[1].at("data-t"), "16000000000");
  EXPECT_LT(r.dom.find("data-t=\"6000000000\" data-kind=\"tilt\""), starts[1]) << "node 1's tilt";
  EXPECT_GT(r.dom.find("data-t=\"16000000000\" data-kind=\"tilt\""), starts[2]) << "node 3's tilt";
}

// A console line holding markup, a script's end tag and control bytes is
// shown as text: the page's data stays whole and its script runs.
TEST(HtmlReport, ConsoleTextCannotBreakThePage) {
  const auto dir = fresh_dir("vaivel-report-escape");
  const std::filesystem::path page = dir / "p.html";
  NodeSetup n;
  n.id = 1;
  n.tag = "V<L";
  HtmlReport report(page.string(), {{"scenario", "a <b>bold</b> & \"quoted\" name"}}, {n}, 10 * kSec);
  ASSERT_EQ(report.error(), "");
  const std::string nasty = std::string("</script><script>document.title='owned'</script><b>x</b> & \x01\x7f\xc3");
  Observed line;
  line.node = 1;
  line.t = 2 * kSec;
  line.ev = EventKind::Console;
  line.text = nasty;
  report.event(line);
  Observed fault;
  fault.node = 1;
  fault.t = 3 * kSec;
  fault.ev = EventKind::Stimulus;
  fault.what = "module silent on";
  report.event(fault);
  report.leds({kSec, 1, "0010"});
  SessionResult result;
  result.end = 10 * kSec;
  result.summary = "summary with </pre><script>x</script>";
  ASSERT_TRUE(report.write(result)) << report.error();
  const std::string text = slurp(page);
  EXPECT_EQ(text.find("</script><script>document"), std::string::npos);
  EXPECT_EQ(text.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(text.find("a &lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; name"), std::string::npos);

  if (!chromium()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  const Rendered r = render(page);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(body_tag(r.dom), "<body data-rendered=\"ok\">");
  EXPECT_EQ(r.errors, "");
  EXPECT_NE(r.dom.find("<title>vaivel run: 1 nodes, 10.000 s</title>"), std::string::npos) << "no script of the text ran";
  std::size_t scripts = 0;
  for (std::size_t at = 0; (at = r.dom.find("<script", at)) != std::string::npos; ++at) ++scripts;
  EXPECT_EQ(scripts, 2u) << "the page's data and its script, nothing from the text";
  const auto bands = elements(r.dom, "rect", "band");
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[1].at("data-pattern"), "0010");
  EXPECT_EQ(bands[1].at("data-state"), "3");
  const auto markers = elements(r.dom, "path", "marker");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].at("data-kind"), "stimulus");
  EXPECT_NE(r.dom.find("module silent on"), std::string::npos) << "the marker's title";
}

TEST(HtmlReport, SaysWhenItCannotWriteThePage) {
  HtmlReport report("/nonexistent-dir/p.html", {}, {}, kSec);
  EXPECT_NE(report.error().find("cannot write the report '/nonexistent-dir/p.html'"), std::string::npos)
      << report.error();
  EXPECT_FALSE(report.write(SessionResult{}));
}

}  // namespace
}  // namespace vaivel::world
