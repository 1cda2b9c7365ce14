/*
 * Checks the reading of property lists in XML and binary form, mostly through one sample document.
 * parse turns either form into a tree, the key lookups query it, to_xml writes it out as text, and
 * read_file adds limits on what kind and size of file is accepted. The binary sample is made from
 * the parsed XML at run time, so both carry the same values.
 */
#include "core/base/plist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace plist = quorsel::core::base::plist;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// The entries are picked for the lookup rules: CFBundleName has an entity and surrounding white
// space, Blank has nothing else, and Path occurs only below KeepAlive, at two depths.
const char* const kXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.acme.editor</string>
	<key>CFBundleName</key>
	<string>
	  Acme Editor &amp; Co　</string>
	<key>Blank</key>
	<string> 	 </string>
	<key>Number</key>
	<integer>42</integer>
	<key>Label</key>
	<string>com.acme.editor.agent</string>
	<key>ProgramArguments</key>
	<array>
		<string>/opt/acme/bin/agent</string>
		<string>--quiet</string>
	</array>
	<key>KeepAlive</key>
	<dict>
		<key>Path</key>
		<string>/var/run/acme.pid</string>
		<key>Nested</key>
		<array>
			<dict>
				<key>Path</key>
				<string>/tmp/acme.sock</string>
			</dict>
		</array>
	</dict>
</dict>
</plist>
)";

// The same tree in the binary format, written by libplist itself.
std::string to_binary(const plist::Plist& tree) {
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(tree.root(), &bin, &length);
  // Copied by length because binary data can hold zero bytes. plist_to_bin hands its buffer over
  // to the caller, hence the free afterwards.
  std::string out(bin, length);
  std::free(bin);
  return out;
}

TEST(Plist, XmlAndBinaryGiveTheSameTrimmedTexts) {
  auto xml = plist::parse(kXml);
  ASSERT_TRUE(xml.ok()) << xml.error();
  const std::string binary = to_binary(*xml);
  // Finding the marker at position 0 makes sure that the second parse really gets the binary form.
  ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
  auto bin = plist::parse(binary);
  ASSERT_TRUE(bin.ok()) << bin.error();

  for (const plist::Plist* tree : {&*xml, &*bin}) {
    EXPECT_EQ(plist::string_for_key(*tree, "CFBundleIdentifier"), "com.acme.editor");
    // Line breaks, tabs and the ideographic space around the value go, as the tools' output was trimmed.
    EXPECT_EQ(plist::string_for_key(*tree, "CFBundleName"), "Acme Editor & Co");
    // White space alone trims to nothing, which counts as no value.
    EXPECT_EQ(plist::string_for_key(*tree, "Blank"), std::nullopt);
    EXPECT_EQ(plist::string_for_key(*tree, "Number"), std::nullopt);  // not a string
    EXPECT_EQ(plist::string_for_key(*tree, "Missing"), std::nullopt);
    // Unlike string_for_key, this lookup goes down into nested dictionaries and arrays and keeps
    // document order. Where the value is an array, as for ProgramArguments, its strings are
    // returned one by one.
    EXPECT_EQ(plist::strings_for_key(*tree, "Path"), (std::vector<std::string>{"/var/run/acme.pid", "/tmp/acme.sock"}));
    EXPECT_EQ(plist::strings_for_key(*tree, "ProgramArguments"),
              (std::vector<std::string>{"/opt/acme/bin/agent", "--quiet"}));
  }
  // A value under a key of a nested dictionary is not a top-level value.
  EXPECT_EQ(plist::string_for_key(*xml, "Path"), std::nullopt);
}

TEST(Plist, ToXmlTurnsABinaryListIntoTextThatReadsTheSame) {
  auto bin = plist::parse(to_binary(plist::parse(kXml).value()));
  ASSERT_TRUE(bin.ok());
  auto xml = plist::to_xml(*bin);
  ASSERT_TRUE(xml.ok()) << xml.error();
  EXPECT_NE(xml->find("<key>Label</key>"), std::string::npos);
  EXPECT_NE(xml->find("<string>com.acme.editor.agent</string>"), std::string::npos);
  // Finding the tags does not show that the text is well formed; reading it again does.
  auto again = plist::parse(*xml);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(plist::string_for_key(*again, "Label"), "com.acme.editor.agent");
}

TEST(Plist, FilesAreReadOnlyWhenRegularWithinTheCapAndParseable) {
  TempDir dir;
  write_file(dir.sub("Info.plist"), kXml);
  write_file(dir.sub("text.plist"), "this is not a property list");
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(dir.sub("fifo.plist").c_str(), 0600), 0);

  auto ok = plist::read_file(dir.sub("Info.plist"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(plist::string_for_key(*ok, "CFBundleIdentifier"), "com.acme.editor");

  const std::pair<std::string, std::string> refused[] = {
      {dir.sub("text.plist"), "not a property list"},
      {dir.sub("fifo.plist"), "not a regular file"},  // never blocks on a FIFO
      {dir.sub("missing.plist"), "No such file or directory"},
      {dir.path(), "not a regular file"},
  };
  for (const auto& [p, why] : refused) {
    const auto got = plist::read_file(p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_NE(got.error().find(why), std::string::npos) << p << ": " << got.error();
  }
  // The second argument caps the size. The same file was read above without it, so at 64 bytes
  // only its length can be the reason for refusal.
  EXPECT_EQ(plist::read_file(dir.sub("Info.plist"), 64).error(), "file too large");
  // Empty input is an error, not an empty tree.
  EXPECT_FALSE(plist::parse("").ok());
}

}  // namespace
