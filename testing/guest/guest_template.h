// Test support (tests only): the test guest of scripts/guest-image as an
// image template of the system, and template placement in general.
//
//   Result<TestGuestImages> images = BuildTestGuestImages();
//   Result<hypervisor::ImageTemplate> entry =
//       PlaceTestGuestTemplate(api, conn, template_directory, "guest-" + suffix);
//   ... a creation request naming entry->id, revision and generation token ...
//
// Tests find the images by running `scripts/guest-image --print` (the path
// is compiled in): it prints the cached images at once, or builds them
// first. scripts/test runs it before ctest, so a test run normally finds
// them built. When they cannot be built the helper fails with the script's
// message (the test fails; it does not skip).
//
// Placement needs the fixed templates pool over `template_directory` (the
// system defines it when it configures storage).
#pragma once

#include <string>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/error.h"

namespace zarn::testing {

struct TestGuestImages {
  std::string disk;  // the QCOW2 disk
  std::string iso;   // the bootable ISO
};

// Runs scripts/guest-image --print.
Result<TestGuestImages> BuildTestGuestImages();

// Registers the image already at `<template_directory>/<TemplateVolumeName(id)>`
// as template `id`: makes it readable by QEMU, refreshes the templates pool
// and writes its catalog entry (os "debian" "12", revision 1, generation
// token "generation-<id>", the file's real size, virtual size and SHA-256).
// The entry as written.
Result<hypervisor::ImageTemplate> RegisterTemplateImage(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                                        const std::string& template_directory, const std::string& id,
                                                        const std::string& name);

// Copies the test guest's disk (BuildTestGuestImages) into
// `template_directory` as template `id` and registers it.
Result<hypervisor::ImageTemplate> PlaceTestGuestTemplate(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                                         const std::string& template_directory,
                                                         const std::string& id);

}  // namespace zarn::testing
