// The transcript reader on small files of each kind: encodings, subtitle times and markup, rolling
// captions, plain text with headers, stamps or no times at all, speaker prefixes, and the files
// that hold no text.
#include "importing/transcript.h"

#include <gtest/gtest.h>

#include <ostream>

namespace brisel_core::importing::transcript {

// Feeds short transcripts as byte strings to the parser and compares the resulting lines by start,
// end, speaker and text. The printing and equality functions stand in the parser's own namespace,
// where the test library and the vector comparison find them through the argument type. A shared
// helper records a failure and hands back an empty transcript, while the tests for refused files
// call the parser directly.
void PrintTo(const ParsedLine& l, std::ostream* os) {
  *os << "[" << l.start << "-" << l.end << " " << (l.speaker ? *l.speaker : "(none)") << ": " << l.text << "]";
}
// Times are compared exactly, with no tolerance, so the expected values in the lists must be the
// very doubles that the parser computes.
bool operator==(const ParsedLine& a, const ParsedLine& b) {
  return a.start == b.start && a.end == b.end && a.speaker == b.speaker && a.text == b.text;
}

namespace {

using Speaker = std::optional<std::string>;
const Speaker none = std::nullopt;

ParsedTranscript parse(std::string_view bytes) {
  auto parsed = parse_transcript(bytes);
  // This check doesn't stop the test, so callers that index into the lines either assert the count
  // first or use at.
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(ParsedTranscript{});
}

// `utf8` as UTF-16 with a byte-order mark.
std::string utf16(std::string_view utf8, bool little_endian) {
  std::u16string units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence, so the input has to be valid UTF-8. For "ü",
    // C3 BC, n is 2 and the bits combine to (3 << 6) | 3C = FC.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    // Characters above U+FFFF take two units. For U+1F600 the remainder is F600; its upper bits 3D
    // give D83D and its lower ten bits 200 give DE00.
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  // The mark is U+FEFF in the chosen byte order, which lets a reader tell the two forms apart.
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t u : units) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// The sample mixes characters of one to four UTF-8 bytes, so the conversion to UTF-16 also goes
// through its surrogate branch.
constexpr std::string_view kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nGrüße aus Århus 😀\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\n日本語の字幕\n";

TEST(TranscriptReader, ReadsUtf16AndUtf8AlikeAndDropsTheByteOrderMark) {
  const auto plain = parse(kSrt);
  ASSERT_EQ(plain.lines.size(), 2u);
  EXPECT_EQ(plain.lines[0].text, "Grüße aus Århus 😀");
  EXPECT_EQ(parse(utf16(kSrt, true)).lines, plain.lines) << "UTF-16 little-endian";
  EXPECT_EQ(parse(utf16(kSrt, false)).lines, plain.lines) << "UTF-16 big-endian";
  EXPECT_EQ(parse("\xEF\xBB\xBF" + std::string(kSrt)).lines, plain.lines) << "no U+FEFF before the first cue";

  // A UTF-8 byte-order mark on a plain text file leaves no U+FEFF in its first line either.
  EXPECT_EQ(parse("\xEF\xBB\xBFHello").lines.at(0).text, "Hello");
  // One U+FFFD for each broken UTF-8 sequence (a cut three-byte one is one sequence); an unpaired
  // surrogate and a final odd byte of UTF-16 become U+FFFD and nothing.
  EXPECT_EQ(parse("a\xE2\x82 b\xFF c").lines.at(0).text, "a\xEF\xBF\xBD b\xEF\xBF\xBD c");
  // The explicit 11 keeps the zero bytes that would otherwise end the literal. After the mark come
  // "a", the lone surrogate D800, a blank, "b" and half a unit; the surrogate becomes U+FFFD and
  // the half is dropped.
  EXPECT_EQ(parse(std::string("\xFF\xFE" "a\0\x00\xD8 \0b\0c", 11)).lines.at(0).text, "a\xEF\xBF\xBD b");
}

TEST(TranscriptReader, ConvertsCueTimesInEveryForm) {
  // Two fields are minutes and seconds, so 01:05 is 65 s. A short fraction counts as a decimal:
  // ".5" is half a second, not 5 ms. An end before its start is raised to the start, giving 10 to
  // 10.
  const auto parsed = parse(
      "1\r\n00:00:01,500 --> 00:00:02,250\r\ncomma\r\n\r\n"
      "2\r\n00:00:03.000 --> 00:00:04.5\r\nperiod\r\n\r\n"
      "3\r\n01:05 --> 01:06,7\r\nno hours\r\n\r\n"
      "4\r\n1:00:00.000 --> 1:00:01.000\r\none hour\r\n\r\n"
      "5\r\n00:00:10,000 --> 00:00:09,000\r\nbackwards\r\n");
  EXPECT_TRUE(parsed.timed);
  EXPECT_EQ(parsed.lines, (std::vector<ParsedLine>{{1.5, 2.25, none, "comma"},
                                                   {3.0, 4.5, none, "period"},
                                                   {65.0, 66.7, none, "no hours"},
                                                   {3600.0, 3601.0, none, "one hour"},
                                                   {10.0, 10.0, none, "backwards"}}));
}

TEST(TranscriptReader, WebVttKeepsVoicesAndDropsEverythingElse) {
  // The class in "<v.loud Ann Smith>" is not part of the name. Tags have to go before entities are
  // decoded, or the "<all>" made from "&lt;all&gt;" would be removed as markup. The lines of one
  // cue are joined with a blank.
  const auto parsed = parse(
      "WEBVTT - Team call\n\n"
      "NOTE recorded on the 5th\n\n"
      "STYLE\n::cue { color: yellow }\n\n"
      "intro\n00:00:01.000 --> 00:00:04.000 align:start position:10%\n<v.loud Ann Smith>Welcome to <i>the</i>   call</v>\n\n"
      "2\n00:04.000 --> 00:06.500\n<v Bob>Thanks &amp; hello&nbsp;&lt;all&gt;</v>\n{\\an8}on screen\n\n"
      "00:06.500 --> 00:08.000\n<c.yellow>No voice here</c>\n");
  EXPECT_TRUE(parsed.timed);
  EXPECT_EQ(parsed.lines, (std::vector<ParsedLine>{{1.0, 4.0, "Ann Smith", "Welcome to the call"},
                                                   {4.0, 6.5, "Bob", "Thanks & hello <all> on screen"},
                                                   {6.5, 8.0, none, "No voice here"}}));
}

TEST(TranscriptReader, ARollingCaptionBecomesOneLineWithTheFirstTimes) {
  const auto parsed = parse(
      "00:00:01.000 --> 00:00:02.000\nsame words\n\n"
      "00:00:02.000 --> 00:00:03.000\n<i>same</i> words\n\n"
      "00:00:03.000 --> 00:00:04.000\nsame words\n\n"
      "00:00:04.000 --> 00:00:05.000\nnew words\n");
  // Repeats are recognised after markup is removed, so the cue with "<i>" counts as the same text.
  // The merged line keeps 1 to 2 s and is not stretched to 4.
  EXPECT_EQ(parsed.lines, (std::vector<ParsedLine>{{1.0, 2.0, none, "same words"}, {4.0, 5.0, none, "new words"}}));
}

TEST(TranscriptReader, HeaderParagraphsGiveSpeakerAndStartEndingAtTheNextHeader) {
  // Blanks or tabs may separate the name from the time, and a time with three fields includes
  // hours, so 1:00:00 is 3600 s.
  const auto parsed = parse(
      "Ann Smith  00:00\n"
      "one two three four five six seven eight\n"
      "nine ten eleven twelve thirteen fourteen fifteen\n"
      "\n"
      "Bob\t\t00:04\n"
      "Thanks Ann.\n"
      "\n"
      "Carl Jr  1:00:00\n"
      "Bye.\n");
  EXPECT_TRUE(parsed.timed);
  // 15 words would last 6 s; the next header cuts the first paragraph at 4 s. Two words last 1 s.
  EXPECT_EQ(parsed.lines,
            (std::vector<ParsedLine>{{0.0, 4.0, "Ann Smith", "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen"},
                                     {4.0, 5.0, "Bob", "Thanks Ann."},
                                     {3600.0, 3601.0, "Carl Jr", "Bye."}}));
}

TEST(TranscriptReader, LeadingStampsTimeTheirLines) {
  // The stamp may stand in square or round brackets or bare, with or without a dash after it, and
  // one alone on its line times the line below. Ends come from the word count at 0.4 s each, not
  // from the next stamp: three words from 10 s end at 11.2.
  const auto parsed = parse(
      "[00:05] Ann: Hello\n"
      "(00:10) - Bob: Hi there, Ann\n"
      "00:15 \u2013 Ann: Bye\n"
      "[00:30]\n"
      "Bob: Later   then\n");
  EXPECT_TRUE(parsed.timed);
  EXPECT_EQ(parsed.lines, (std::vector<ParsedLine>{{5.0, 6.0, "Ann", "Hello"},
                                                   {10.0, 11.2, "Bob", "Hi there, Ann"},
                                                   {15.0, 16.0, "Ann", "Bye"},
                                                   {30.0, 31.0, "Bob", "Later   then"}}));
}

TEST(TranscriptReader, UntimedTextIsLaidEndToEndFromZero) {
  // Plain text is trimmed at both ends, but unlike in cues its tags are kept as written.
  const auto parsed = parse("  First line here  \nSecond line is a bit longer than the first one\n<i>markup</i> stays\n");
  EXPECT_FALSE(parsed.timed);
  ASSERT_EQ(parsed.lines.size(), 3u);
  // 3 words: 1.2 s; 10 words: 4 s; 2 words: the 1 s least.
  EXPECT_EQ(parsed.lines[0].text, "First line here");
  // Each start is the sum of the lengths before it, so these checks allow for the rounding of sums
  // such as 1.2 + 4.
  EXPECT_DOUBLE_EQ(parsed.lines[0].start, 0.0);
  EXPECT_DOUBLE_EQ(parsed.lines[0].end, 1.2);
  EXPECT_DOUBLE_EQ(parsed.lines[1].start, 1.2);
  EXPECT_DOUBLE_EQ(parsed.lines[1].end, 5.2);
  EXPECT_DOUBLE_EQ(parsed.lines[2].end, 6.2);
  EXPECT_EQ(parsed.lines[2].text, "<i>markup</i> stays");
  EXPECT_DOUBLE_EQ(parsed.duration_seconds(), 6.2);

  // A minority of stamped entries does not make a file timed: the stamp is ignored.
  const auto mostly_untimed = parse("00:40 first\nsecond\nthird\n");
  EXPECT_FALSE(mostly_untimed.timed);
  // One stamp among three lines is too few. It is taken off the text, but the line starts at 0
  // instead of 40 s.
  EXPECT_EQ(mostly_untimed.lines.at(0), (ParsedLine{0.0, 1.0, none, "first"}));
}

TEST(TranscriptReader, SpeakerPrefixesCountOnlyWhenMostLinesHaveOne) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<Speaker> speakers;
    std::vector<std::string> texts;
  };
  // The share is judged over the whole file, yet a line without a prefix keeps no speaker even
  // where prefixes count. In cues a voice tag outranks a prefix: "<v Bob>Carl: Hi" is spoken by
  // Bob, and "Carl:" stays in the text.
  const Case cases[] = {
      {"every line", "Ann: Hello there\nBob: Hi Ann\nAnn: How are you\n", {"Ann", "Bob", "Ann"}, {"Hello there", "Hi Ann", "How are you"}},
      {"three of five (60 %)", "Ann: one\nBob: two\nAnn: three\nfour\nfive\n",
       {"Ann", "Bob", "Ann", none, none}, {"one", "two", "three", "four", "five"}},
      {"one of five", "Note: this line has a colon\nline two\nline three\nline four\nline five\n",
       {none, none, none, none, none}, {"Note: this line has a colon", "line two", "line three", "line four", "line five"}},
      {"a single line never counts", "Ann: Hello\n", {none}, {"Ann: Hello"}},
      {"names of any script, digits first, allowed marks", "Ørsted: hej\n2nd Caller: yes\nDr. O'Brien-Smith (PM): fine\n",
       {"Ørsted", "2nd Caller", "Dr. O'Brien-Smith (PM)"}, {"hej", "yes", "fine"}},
      {"in cues as well", "00:00:01.000 --> 00:00:02.000\nAnn: Hello\n\n00:00:02.000 --> 00:00:03.000\n<v Bob>Carl: Hi</v>\n",
       {"Ann", "Bob"}, {"Hello", "Carl: Hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.file);
    // Stops here on a wrong count, since the loop indexes the expected lists by the parsed lines.
    ASSERT_EQ(parsed.lines.size(), c.speakers.size());
    for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
      EXPECT_EQ(parsed.lines[i].speaker, c.speakers[i]) << i;
      EXPECT_EQ(parsed.lines[i].text, c.texts[i]) << i;
    }
  }
}

TEST(TranscriptReader, RefusedPrefixesStayInTheText) {
  // Each file has the prefix on every line, so only the name's own form refuses it.
  for (const std::string line : {"ann: lower-case name", "One Two Three Four Five: five words", "Abcdefghijabcdefghijabcdefghijabcdefghijk: 41 characters",
                                 "Smith, John: a comma", "Ann:no blank after the colon", "Ann Smith\tJr: a tab", "Ann:"}) {
    SCOPED_TRACE(line);
    // The line is written twice because a single line never counts as having a speaker, which
    // would hide the reason for the refusal.
    const auto parsed = parse(line + "\n" + line + "\n");
    // Both copies remain, so merging repeated text applies to cues and not to plain lines.
    ASSERT_EQ(parsed.lines.size(), 2u);
    EXPECT_EQ(parsed.lines[0].speaker, none);
    EXPECT_EQ(parsed.lines[0].text, line);
  }
}

TEST(TranscriptReader, FilesWithoutTextFailAndASignatureAloneIsText) {
  // Emptiness is judged after decoding and cleaning: a byte-order mark alone, cues with times but
  // no words, and a cue of nothing but markup all fail with the same message as an empty file.
  for (std::string_view file : {std::string_view(""), std::string_view(" \n\t\n\r\n"), std::string_view("\xEF\xBB\xBF"),
                                std::string_view("1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:02,000 --> 00:00:03,000\n"),
                                std::string_view("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i></i> {\\an8}\n")}) {
    SCOPED_TRACE(file);
    const auto parsed = parse_transcript(file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "The transcript file has no text in it");
  }
  // With no cue after it the signature is read as plain text: one word, which gets the least
  // length of 1 s.
  const auto signature = parse("WEBVTT\n");
  EXPECT_FALSE(signature.timed);
  EXPECT_EQ(signature.lines, (std::vector<ParsedLine>{{0.0, 1.0, none, "WEBVTT"}}));
}

TEST(TranscriptReader, KnowsTheTranscriptExtensions) {
  for (std::string_view ext : {"srt", "vtt", "txt", "SRT", "Vtt", "TXT"}) EXPECT_TRUE(is_transcript_extension(ext)) << ext;
  // The extension is expected without its dot and is not trimmed, so ".srt" and "srt " are both
  // refused.
  for (std::string_view ext : {"", "md", "srt ", ".srt", "mp4", "sub"}) EXPECT_FALSE(is_transcript_extension(ext)) << ext;
  // With no lines there is no last end to report, and the duration is 0.
  EXPECT_DOUBLE_EQ(ParsedTranscript{}.duration_seconds(), 0.0);
}

}  // namespace
}  // namespace brisel_core::importing::transcript
