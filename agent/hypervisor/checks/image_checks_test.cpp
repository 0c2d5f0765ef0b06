// The QCOW2 header and ISO boot checks over images made by the real tools
// (qemu-img, genisoimage) at test time, and over single fields changed in
// such an image.
#include "agent/hypervisor/checks/image_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

// Runs `command` with /bin/sh; its standard output, or nullopt when it fails.
std::optional<std::string> RunShell(const std::string& command) {
  // The redirection puts the tool's error messages into the captured output. In a command list it
  // binds to the last part only, which is why QemuImgHeader groups its attempts in braces.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // A nonzero status covers a failing exit code, a death by signal and an error of pclose itself.
  // The failure is recorded without ending the test; the caller sees nullopt and decides.
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << command << "\n" << output;
    return std::nullopt;
  }
  return output;
}

// Reads the whole file and then cuts out the range. A file that cannot be opened gives "", just
// like an offset at or past the end.
std::string ReadFile(const std::string& path, size_t offset = 0, size_t length = std::string::npos) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // substr throws when the offset lies beyond the size, so that case is answered first. A range
  // that runs past the end is merely shortened.
  return offset >= bytes.size() ? "" : bytes.substr(offset, length);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // tool run afterwards opens the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The public code of a failed check, "" for a pass.
template <class T>
std::string CodeOf(const Result<T>& result) {
  if (result) return "";
  const HypervisorError* error = FindHypervisorError(result.error());
  // An error that carries no public code must not look like a pass, so it gets a text of its own.
  return error == nullptr ? "<no code>" : error->code();
}
template <class T>
std::string MessageOf(const Result<T>& result) {
  // Returns "" for a pass, which lets the tables below use an empty message for images that are
  // accepted.
  if (result) return "";
  const HypervisorError* error = FindHypervisorError(result.error());
  return error == nullptr ? result.error().message() : error->public_message();
}

class ImageChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards
    // `pattern` holds the name of the new directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-image-checks-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The first 104 bytes of a qcow2 image made by `qemu-img create` with
  // `options` and a virtual size of `size`. The creation is tried up to
  // three times: on a busy host the key derivation benchmark of a LUKS
  // image fails now and then ("Unable to get accurate CPU usage").
  std::string QemuImgHeader(const std::string& name, const std::string& options, const std::string& size = "64M") {
    const std::string path = Path(name);
    const std::string create = "qemu-img create -q -f qcow2 " + options + " " + path + " " + size;
    // The second and third attempts run only when the one before failed. RunShell records a
    // failure only when all of them fail, and the "" returned then trips the callers' size
    // assertion.
    if (!RunShell("cd " + dir_ + " && { " + create + " || " + create + " || " + create + "; }")) return "";
    return ReadFile(path, 0, kQCOW2HeaderSize);
  }

  std::string dir_;
};

// The counterpart of the big-endian reads in the checks: the lowest byte goes last, so 4096 with a
// width of 8 ends in 10 00. The field must lie inside `bytes`, and higher bits of `value` that do
// not fit the width are dropped.
void PutBigEndian(std::string& bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = width; i > 0; --i) {
    bytes[offset + i - 1] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

TEST_F(ImageChecksTest, QemuImgImagesAreJudgedByTheirFeatures) {
  // Created before the loop because the backing-file row refers to it by its name in the same
  // directory.
  ASSERT_TRUE(RunShell("qemu-img create -q -f qcow2 " + Path("base.qcow2") + " 64M"));
  struct Case {
    std::string name;
    std::string options;
    std::string code;  // "" passes with a virtual size of 64 MiB
  };
  // The accepted rows cover both header versions and both ends of the cluster range: 512 bytes is
  // 9 bits, 2 MiB is 21 bits.
  const std::vector<Case> cases = {
      {"compat-0.10", "-o compat=0.10", ""},
      {"compat-1.1", "-o compat=1.1", ""},
      {"cluster-512", "-o cluster_size=512", ""},
      {"cluster-2M", "-o cluster_size=2M", ""},
      {"backing-file", "-b base.qcow2 -F qcow2", "qcow2_backing_file_forbidden"},
      {"luks", "--object secret,id=sec0,data=secret-passphrase -o encrypt.format=luks,encrypt.key-secret=sec0",
       "qcow2_encryption_forbidden"},
      {"legacy-aes", "--object secret,id=sec0,data=secret -o encrypt.format=aes,encrypt.key-secret=sec0,compat=0.10",
       "qcow2_encryption_forbidden"},
      {"external-data-file", "-o data_file=" + Path("data.raw"), "unsupported_qcow2_features"},
      {"zstd", "-o compression_type=zstd", "unsupported_qcow2_features"},
      {"extended-l2", "-o extended_l2=on", "unsupported_qcow2_features"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = QemuImgHeader(c.name + ".qcow2", c.options);
    // Ends the test when qemu-img gave no image, since an empty header would otherwise be judged
    // as a bad magic.
    ASSERT_EQ(header.size(), kQCOW2HeaderSize);
    Result<uint64_t> checked = ValidateQCOW2Header(header);
    EXPECT_EQ(CodeOf(checked), c.code) << MessageOf(checked);
    if (c.code.empty() && checked) {
      EXPECT_EQ(*checked, 64ULL << 20);
    }
  }
}

TEST_F(ImageChecksTest, TheFirstFailingFieldDecides) {
  // The tested order: a backing, encrypted header with a bad cluster size
  // reports the backing file, which is tested first.
  std::string header = QemuImgHeader("order.qcow2", "");
  ASSERT_EQ(header.size(), kQCOW2HeaderSize);
  // Three faults at once: a backing file offset that is not 0, cluster bits of 30 where 21 is the
  // limit, and an encryption method. Removing them one by one then shows which is tested next.
  PutBigEndian(header, 8, 8, 4096);
  PutBigEndian(header, 20, 4, 30);
  PutBigEndian(header, 32, 4, 1);
  EXPECT_EQ(CodeOf(ValidateQCOW2Header(header)), "qcow2_backing_file_forbidden");
  // With the backing file gone, the cluster size is reported although the encryption method is
  // still set.
  PutBigEndian(header, 8, 8, 0);
  EXPECT_EQ(MessageOf(ValidateQCOW2Header(header)), "QCOW2 cluster size is invalid");
  // 16 bits are clusters of 64 KiB, which is valid, so only the encryption is left to report.
  PutBigEndian(header, 20, 4, 16);
  EXPECT_EQ(CodeOf(ValidateQCOW2Header(header)), "qcow2_encryption_forbidden");
}

TEST_F(ImageChecksTest, SingleFieldsOfARealHeader) {
  // Two base images are needed because the bytes from 72 on are judged for version 3 and ignored
  // for version 2.
  const std::string v3 = QemuImgHeader("v3.qcow2", "-o compat=1.1");
  const std::string v2 = QemuImgHeader("v2.qcow2", "-o compat=0.10");
  ASSERT_EQ(v3.size(), kQCOW2HeaderSize);
  ASSERT_EQ(v2.size(), kQCOW2HeaderSize);
  // One field to overwrite, in the terms of PutBigEndian: where it starts, how many bytes it has
  // and its new value.
  struct Patch {
    size_t offset;
    size_t width;
    uint64_t value;
  };
  struct Case {
    std::string name;
    // Points at v3 or v2 above, which outlive the table.
    const std::string* base;
    std::vector<Patch> patches;
    std::string message;  // "" passes
  };
  const std::string kVersion = "QCOW2 version must be 2 or 3";
  const std::string kCluster = "QCOW2 cluster size is invalid";
  const std::string kVirtual = "QCOW2 virtual size is outside the supported range";
  const std::string kTables = "QCOW2 allocation tables are incomplete";
  const std::string kLength = "QCOW2 header length is invalid";
  const std::string kFeatures = "QCOW2 image uses unsupported incompatible features";
  // Limits are tried on both sides, such as header lengths 103 and 104 + 8, or 4 TiB and one byte
  // more. The unaligned offset 0x30200 is a multiple of 512 but leaves 512 when divided by 65536,
  // so it fails only because of the 64 KiB clusters. The last row turns a version 2 header into
  // version 3, whereupon its bytes at 100 count as a length and are refused.
  const std::vector<Case> cases = {
      {"magic", &v3, {{3, 1, 0xfa}}, "image does not contain a QCOW2 header"},
      {"version 1", &v3, {{4, 4, 1}}, kVersion},
      {"version 4", &v3, {{4, 4, 4}}, kVersion},
      {"backing name size", &v3, {{16, 4, 8}}, "QCOW2 backing files are not allowed"},
      // The table offsets of a 64 KiB-cluster image stay aligned to the
      // smaller cluster sizes.
      {"cluster bits 8", &v3, {{20, 4, 8}}, kCluster},
      {"cluster bits 9", &v3, {{20, 4, 9}}, ""},
      {"cluster bits 21", &v3, {{20, 4, 21}}, kTables},  // 64 KiB offsets are not 2 MiB-aligned
      {"cluster bits 21, tables 2 MiB-aligned", &v3, {{20, 4, 21}, {40, 8, 2 << 20}, {48, 8, 4 << 20}}, ""},
      {"cluster bits 22", &v3, {{20, 4, 22}}, kCluster},
      {"virtual size 0", &v3, {{24, 8, 0}}, kVirtual},
      {"virtual size 4 TiB", &v3, {{24, 8, 4ULL << 40}}, ""},
      {"virtual size 4 TiB + 1", &v3, {{24, 8, (4ULL << 40) + 1}}, kVirtual},
      {"encryption", &v3, {{32, 4, 2}}, "encrypted QCOW2 images are not allowed"},
      {"L1 size 0", &v3, {{36, 4, 0}}, kTables},
      {"L1 offset 0", &v3, {{40, 8, 0}}, kTables},
      {"L1 offset unaligned", &v3, {{40, 8, 0x30200}}, kTables},
      {"refcount offset 0", &v3, {{48, 8, 0}}, kTables},
      {"refcount offset unaligned", &v3, {{48, 8, 0x10001}}, kTables},
      {"refcount clusters 0", &v3, {{56, 4, 0}}, kTables},
      {"v3 dirty bit", &v3, {{72, 8, 1}}, kFeatures},
      {"v3 high feature bit", &v3, {{72, 8, 1ULL << 63}}, kFeatures},
      {"v3 header length 112", &v3, {{100, 4, 112}}, ""},
      {"v3 header length 103", &v3, {{100, 4, 103}}, kLength},
      {"v3 header length 1 MiB", &v3, {{100, 4, 1 << 20}}, ""},
      {"v3 header length 1 MiB + 1", &v3, {{100, 4, (1 << 20) + 1}}, kLength},
      {"v2 features ignored", &v2, {{72, 8, ~0ULL}}, ""},
      {"v2 header length ignored", &v2, {{100, 4, 7}}, ""},
      {"v2 version 3 with the same bytes", &v2, {{4, 4, 3}}, kLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Patches go into a copy, so no row sees the changes of an earlier one.
    std::string header = *c.base;
    for (const Patch& patch : c.patches) PutBigEndian(header, patch.offset, patch.width, patch.value);
    Result<uint64_t> checked = ValidateQCOW2Header(header);
    EXPECT_EQ(MessageOf(checked), c.message);
    // The message is compared above; this adds that a refusal belongs to the invalid request
    // class, whichever field caused it.
    if (!checked) {
      EXPECT_TRUE(Is(checked.error(), ErrInvalidRequest()));
    }
  }
  {
    SCOPED_TRACE("v2 with every byte from 72 on set");
    std::string header = v2;
    // Under version 3 these bytes would fail twice, with feature bits set and a length far above 1
    // MiB; under version 2 they must not matter.
    for (size_t i = 72; i < kQCOW2HeaderSize; ++i) header[i] = '\xff';
    EXPECT_EQ(MessageOf(ValidateQCOW2Header(header)), "");
  }
  // One byte short of the required 104. The header is otherwise intact, so only the size test can
  // refuse it.
  EXPECT_EQ(MessageOf(ValidateQCOW2Header(v3.substr(0, 103))), "image does not contain a QCOW2 header");
}

// ---- ISO ----

class ISOChecksTest : public ImageChecksTest {
 protected:
  // An ISO of a 1 MiB file, with an El Torito boot record when `bootable`.
  std::string MakeISO(const std::string& name, bool bootable) {
    const std::string root = Path(name + "-root");
    std::filesystem::create_directories(root);
    // The payload also makes the image longer than the 163,840 bytes at which the descriptor
    // region ends, so Region returns its full size.
    WriteFile(root + "/payload.bin", std::string(1 << 20, 'p'));
    std::string options;
    if (bootable) {
      // 2048 bytes are four sectors of 512 bytes, matching the boot load size of 4 in the options.
      WriteFile(root + "/boot.img", std::string(2048, '\xeb'));
      // The boot image is named relative to the root directory, and the trailing blank separates
      // the options from the root path that follows them.
      options = "-b boot.img -c boot.cat -no-emul-boot -boot-load-size 4 ";
    }
    const std::string iso = Path(name + ".iso");
    if (!RunShell("genisoimage -quiet -o " + iso + " " + options + root)) return "";
    return iso;
  }

  // Cuts out the same range that the check expects: 32,768 is sector 16 times 2048 bytes.
  static std::string Region(const std::string& iso) {
    return ReadFile(iso, kISODescriptorRegionOffset, kISODescriptorRegionSize);
  }

  // The index of the first descriptor of `region` with type `type`.
  static size_t DescriptorIndex(const std::string& region, unsigned char type) {
    // Looks only at the type byte that starts a descriptor. The result is an index, so callers
    // multiply it by the descriptor size to get a byte offset.
    for (size_t i = 0; i * kISODescriptorSize < region.size(); ++i) {
      if (static_cast<unsigned char>(region[i * kISODescriptorSize]) == type) return i;
    }
    // The test is marked as failed here, and the 0 returned only lets it go on.
    ADD_FAILURE() << "no descriptor of type " << int(type);
    return 0;
  }
};

TEST_F(ISOChecksTest, GenisoimageImagesWithAndWithoutBootRecord) {
  const std::string bootable = MakeISO("bootable", true);
  const std::string plain = MakeISO("plain", false);
  ASSERT_FALSE(bootable.empty());
  ASSERT_FALSE(plain.empty());
  // isoinfo agrees about which one carries El Torito.
  std::optional<std::string> bootable_info = RunShell("isoinfo -d -i " + bootable);
  // An image without a boot record is still a valid ISO, so isoinfo has to succeed on it as well.
  std::optional<std::string> plain_info = RunShell("isoinfo -d -i " + plain);
  ASSERT_TRUE(bootable_info && plain_info);
  EXPECT_NE(bootable_info->find("El Torito"), std::string::npos) << *bootable_info;
  EXPECT_EQ(plain_info->find("El Torito"), std::string::npos) << *plain_info;

  EXPECT_EQ(CodeOf(CheckISOBootRecord(Region(bootable))), "");
  Result<void> refused = CheckISOBootRecord(Region(plain));
  EXPECT_EQ(CodeOf(refused), "iso_not_bootable");
  EXPECT_EQ(MessageOf(refused), "ISO image does not contain an El Torito boot record");
  // An all-zero region fails at the first descriptor for want of CD001, so it is called invalid
  // rather than not bootable.
  EXPECT_EQ(MessageOf(CheckISOBootRecord(std::string(kISODescriptorRegionSize, '\0'))),
            "image is not a valid ISO 9660 filesystem");
}

TEST_F(ISOChecksTest, ChangedDescriptors) {
  const std::string bootable = MakeISO("bootable", true);
  const std::string plain = MakeISO("plain", false);
  ASSERT_FALSE(bootable.empty());
  ASSERT_FALSE(plain.empty());
  const std::string boot_region = Region(bootable);
  const std::string plain_region = Region(plain);
  // These three are byte offsets into their regions, which the blocks below use to patch or move
  // whole descriptors.
  const size_t boot_record = DescriptorIndex(boot_region, 0) * kISODescriptorSize;
  const size_t boot_terminator = DescriptorIndex(boot_region, 255) * kISODescriptorSize;
  const size_t plain_terminator = DescriptorIndex(plain_region, 255) * kISODescriptorSize;
  // The walk stops at the terminator, so the changes to the boot record below would prove nothing
  // if it came later.
  ASSERT_LT(boot_record, boot_terminator);
  // A real boot record, kept so that it can be planted in the image that has none.
  const std::string boot_descriptor = boot_region.substr(boot_record, kISODescriptorSize);

  {
    SCOPED_TRACE("catalog pointer 0");
    std::string region = boot_region;
    // Bytes 71 to 74 hold the boot catalog pointer. The identifier still matches, so the zero
    // pointer alone turns the image down.
    region.replace(boot_record + 71, 4, std::string(4, '\0'));
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "iso_not_bootable");
  }
  {
    SCOPED_TRACE("system identifier padded with blanks is still El Torito");
    std::string region = boot_region;
    // The identifier fills all 23 bytes that are compared, so nothing is trimmed in the unchanged
    // image.
    ASSERT_EQ(region.substr(boot_record + 7, 23), "EL TORITO SPECIFICATION");
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "");
    // The last letter becomes a blank. Trimming leaves 22 characters, which no longer equal the
    // identifier.
    region.replace(boot_record + 7, 23, "EL TORITO SPECIFICATIO ");
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "iso_not_bootable");
  }
  {
    SCOPED_TRACE("a descriptor without CD001 before the terminator");
    std::string region = boot_region;
    // This damages the boot record itself, and the expected code shows that such a descriptor
    // fails the image instead of being skipped.
    region.replace(boot_record + 1, 5, "CD002");
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "invalid_iso");
  }
  {
    SCOPED_TRACE("garbage after the terminator is not examined");
    std::string region = boot_region;
    // The filler has no CD001, so reading even this one descriptor would give invalid_iso.
    region.replace(boot_terminator + kISODescriptorSize, kISODescriptorSize, std::string(kISODescriptorSize, '\x5a'));
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "");
  }
  {
    SCOPED_TRACE("a boot record after the terminator does not count");
    std::string region = plain_region;
    // The planted record is valid in itself; only its place behind the terminator keeps it from
    // counting.
    region.replace(plain_terminator + kISODescriptorSize, kISODescriptorSize, boot_descriptor);
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "iso_not_bootable");
  }
  {
    SCOPED_TRACE("the boot record moved in front of the terminator counts");
    std::string region = plain_region;
    // Copies the terminator one place further back, which frees its old place for the boot record.
    // The copy comes from the untouched plain_region, so it does not depend on the order of the
    // two replacements.
    region.replace(plain_terminator + kISODescriptorSize, kISODescriptorSize,
                   plain_region.substr(plain_terminator, kISODescriptorSize));
    region.replace(plain_terminator, kISODescriptorSize, boot_descriptor);
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "");
  }
  {
    SCOPED_TRACE("no terminator: the walk ends with the region");
    std::string region;
    // Repeats the image's first descriptor, which is neither a boot record nor a terminator, 64
    // times; that fills the region exactly.
    for (size_t i = 0; i < kISOMaxDescriptors; ++i) region += boot_region.substr(0, kISODescriptorSize);
    // Index 3 is reached only if the walk passes the three descriptors before it.
    region.replace(3 * kISODescriptorSize, kISODescriptorSize, boot_descriptor);
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region)), "");
    // Cut to indexes 0 to 2, the region ends just before the boot record, and the walk must stop
    // there without finding one.
    EXPECT_EQ(CodeOf(CheckISOBootRecord(region.substr(0, 3 * kISODescriptorSize))), "iso_not_bootable");
  }
}

}  // namespace
}  // namespace zarn::hypervisor
