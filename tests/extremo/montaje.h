// File systems mounted for one test on a folder of its own (the test runs as
// root): a small tmpfs, or an exFAT image on a loop device through FUSE. The
// object unmounts when it goes, also after a failed expectation, so no mount
// outlives its test's temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace tovira::prueba {

class Montaje {
 public:
  // A tmpfs of `bytes` bytes on the existing folder `punto`; the text says
  // why it cannot be mounted.
  static std::variant<std::unique_ptr<Montaje>, std::string> tmpfs(const std::filesystem::path& punto,
                                                                   std::uint64_t bytes);
  // An exFAT file system of `bytes` bytes made in the image file `imagen`,
  // attached to a free loop device and mounted on the existing folder `punto`
  // by exfat-fuse; the text says why the machine cannot (no mkfs.exfat or
  // mount.exfat-fuse, no loop device, no FUSE).
  static std::variant<std::unique_ptr<Montaje>, std::string> exfat(const std::filesystem::path& imagen,
                                                                   const std::filesystem::path& punto,
                                                                   std::uint64_t bytes);
  Montaje(const Montaje&) = delete;
  Montaje& operator=(const Montaje&) = delete;
  ~Montaje() { desmontar(); }

  const std::filesystem::path& punto() const { return punto_; }
  // Unmounts now (once; the destructor does nothing more). A busy mount is
  // detached lazily rather than left behind.
  void desmontar();

 private:
  Montaje(std::filesystem::path punto, std::string dispositivo) : punto_(std::move(punto)), dispositivo_(std::move(dispositivo)) {}
  std::filesystem::path punto_;
  std::string dispositivo_;  // the loop device, empty for a tmpfs
  bool montado_ = true;
};

// Moves the folder `carpeta` onto a tmpfs of `bytes` bytes mounted in its
// place: its tree is copied there with modes and links kept, and the folder
// on the disk below is left empty. The text says why the tmpfs cannot be
// mounted (the folder is then as it was); a failure to copy fails the test.
std::variant<std::unique_ptr<Montaje>, std::string> mudar_a_tmpfs(const std::filesystem::path& carpeta,
                                                                  std::uint64_t bytes);

}  // namespace tovira::prueba
