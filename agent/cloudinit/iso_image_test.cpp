/*
 * Exercises the bounded writer on its own, then the image builder and reader together. The writer
 * tests pin down the behaviour at the limit that the oversized-image test later relies on through
 * BuildIsoImage. Images for the reader come from the builder, so a round-trip failure can lie on
 * either side. Error tests check fixed prefixes where the rest of the message comes from libisofs.
 */
#include "agent/cloudinit/iso_image.h"

#include <gtest/gtest.h>

namespace zarn::cloudinit {
namespace {

TEST(BoundedWriterAtTest, WritesGrowAndZeroFillGaps) {
  BoundedWriterAt writer(16);
  ASSERT_TRUE(writer.WriteAt("ab", 4).has_value());
  // The length is given because a plain literal conversion would stop at the first null byte.
  EXPECT_EQ(writer.bytes(), std::string("\0\0\0\0ab", 6));
  ASSERT_TRUE(writer.WriteAt("XY", 0).has_value());
  EXPECT_EQ(writer.bytes(), std::string("XY\0\0ab", 6));
  ASSERT_TRUE(writer.WriteAt("0123456789", 6).has_value());  // ends exactly at the limit
  EXPECT_EQ(writer.bytes().size(), 16u);
}

TEST(BoundedWriterAtTest, RefusedWritesChangeNothing) {
  BoundedWriterAt writer(8);
  ASSERT_TRUE(writer.WriteAt("abc", 0).has_value());
  struct Case {
    std::string_view bytes;
    int64_t offset;
  };
  // In order: a negative offset, a write ending at 9 with a limit of 8, an empty write that starts
  // past the limit, and an offset so large that a careless sum could overflow.
  for (const Case& c : {Case{"x", -1}, Case{"123456", 3}, Case{"", 9}, Case{"x", INT64_MAX}}) {
    Result<void> written = writer.WriteAt(c.bytes, c.offset);
    ASSERT_FALSE(written.has_value()) << c.offset;
    EXPECT_TRUE(Is(written.error(), ExceedsSizeLimit()));
    EXPECT_EQ(written.error().message(), "NoCloud ISO exceeds size limit");
  }
  EXPECT_EQ(writer.bytes(), "abc");
}

TEST(IsoImageTest, RoundTripKeepsVolumeIdRockRidgeNamesAndContents) {
  std::vector<IsoFileEntry> files = {
      {"user-data", "#cloud-config\n{}\n"},
      {"meta-data", "{\"instance-id\":\"x\"}\n"},
      {"network-config", std::string(5000, 'n')},  // spans several blocks
      {"empty-file", ""},
  };
  Result<std::string> image = BuildIsoImage("CIDATA", files, 2097152);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The image is made of whole 2048-byte blocks.
  EXPECT_EQ(image->size() % 2048, 0u);

  Result<IsoContents> contents = ReadIsoImage(*image, 2097152);
  ASSERT_TRUE(contents.has_value()) << contents.error().message();
  EXPECT_EQ(contents->volume_id, "CIDATA");
  EXPECT_TRUE(contents->rock_ridge);
  EXPECT_TRUE(contents->other_entries.empty());
  ASSERT_EQ(contents->files.size(), files.size());
  for (const IsoFileEntry& file : files) {
    EXPECT_EQ(contents->files[file.name], file.content) << file.name;
  }
}

TEST(IsoImageTest, TooLargeImageFailsInsideTheBoundedWriter) {
  std::vector<IsoFileEntry> files = {{"big", std::string(200 * 1024, 'b')}};
  // The content alone is larger than the limit, so the result does not depend on how much the file
  // system structures add.
  Result<std::string> image = BuildIsoImage("CIDATA", files, 128 * 1024);
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(Is(image.error(), ExceedsSizeLimit()));
  EXPECT_EQ(image.error().message(), "write NoCloud ISO: NoCloud ISO exceeds size limit");
}

TEST(IsoImageTest, DuplicateNameIsRefusedWithTheFileName) {
  std::vector<IsoFileEntry> files = {{"meta-data", "a"}, {"meta-data", "b"}};
  Result<std::string> image = BuildIsoImage("CIDATA", files, 2097152);
  ASSERT_FALSE(image.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(image.error().message().rfind("add NoCloud meta-data: ", 0), 0u) << image.error().message();
}

TEST(IsoImageTest, ReaderRefusesBadInput) {
  // The file's data sits in the image's last blocks.
  Result<std::string> image = BuildIsoImage("CIDATA", {{"user-data", std::string(8192, 'x')}}, 2097152);
  ASSERT_TRUE(image.has_value());
  struct Case {
    const char* label;
    std::string bytes;
    size_t limit;
  };
  // Volume descriptors begin at block 16, so keeping blocks 0 to 15 leaves none of them. The
  // cut-off case drops the last three blocks, 6144 bytes. The last case is a valid image with a
  // limit one byte too small.
  const Case cases[] = {
      {"empty", "", 2097152},
      {"not an image", std::string(64 * 1024, 'z'), 2097152},
      {"truncated before the volume descriptors", image->substr(0, 16 * 2048), 2097152},
      {"file data cut off", image->substr(0, image->size() - 3 * 2048), 2097152},
      {"above the limit", *image, image->size() - 1},
  };
  for (const Case& c : cases) {
    Result<IsoContents> contents = ReadIsoImage(c.bytes, c.limit);
    ASSERT_FALSE(contents.has_value()) << c.label;
    EXPECT_EQ(contents.error().message().rfind("read ISO image: ", 0), 0u) << contents.error().message();
  }
}

}  // namespace
}  // namespace zarn::cloudinit
