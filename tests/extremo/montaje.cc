/*
 * Mounts a small tmpfs or an exFAT image for a test, and takes the mount down again. Each factory
 * returns either the owning Montaje or a text saying why it could not mount. The exFAT path runs
 * system tools one after another through ordenar: it makes the file system, attaches the image to
 * a loop device, then mounts that device through FUSE. desmontar unmounts first and detaches the
 * loop device after that. The cleared montado_ flag and the emptied device name make a second
 * call, such as the destructor's, do nothing. mudar_a_tmpfs swaps a folder for a tmpfs holding a
 * copy of its tree.
 */
#include "extremo/montaje.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "comun/carpeta_temporal.h"
#include "extremo/proceso.h"

namespace tovira::prueba {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a system tool to its end; the text says how it failed, else empty.
std::string ordenar(const std::vector<std::string>& argumentos, std::string* salida = nullptr) {
  // The tool's output and error go to files in a temporary folder that is removed when this
  // returns, after ejecutar has read them into the Ejecucion.
  const CarpetaTemporal salidas;
  Lanzamiento l;
  l.argumentos = argumentos;
  // The launch's environment list holds only PATH, pointed at the system folders where mkfs.exfat,
  // losetup and cp are looked up.
  l.entorno = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  l.salida = salidas.ruta() / "salida";
  l.error = salidas.ruta() / "error";
  Ejecucion e;
  try {
    e = ejecutar(l, 60s);
  } catch (const std::exception& fallo) {
    // Whatever ejecutar throws becomes the returned text, so callers see failures in one form.
    return fallo.what();
  }
  // The output is handed back before the exit is checked; losetup's device name is read this way.
  if (salida) *salida = e.salida;
  // A signal or a nonzero code both count as failure, giving a text such as "losetup: <how it
  // ended>: <its error output>".
  if (e.final.por_senal || e.final.codigo != 0) return argumentos.front() + ": " + describir(e.final) + ": " + e.error;
  return "";
}

}  // namespace

std::variant<std::unique_ptr<Montaje>, std::string> Montaje::tmpfs(const fs::path& punto, std::uint64_t bytes) {
  const std::string opciones = "size=" + std::to_string(bytes) + ",mode=0755";
  // size caps the tmpfs at `bytes`, and mode sets its top folder's mode; set-user-id bits and
  // device files on it have no effect.
  if (::mount("tovira-prueba", punto.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opciones.c_str()) != 0) {
    return "no se puede montar un tmpfs en " + punto.string() + ": " + std::strerror(errno);
  }
  // An empty device name marks a tmpfs, so desmontar only unmounts it.
  return std::unique_ptr<Montaje>(new Montaje(punto, ""));
}

std::variant<std::unique_ptr<Montaje>, std::string> Montaje::exfat(const fs::path& imagen, const fs::path& punto,
                                                                   std::uint64_t bytes) {
  if (::geteuid() != 0) return std::string("hace falta ser root para montar una imagen exFAT");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no hay /dev/fuse");
  if (FILE* f = std::fopen(imagen.c_str(), "wb"); !f || std::fclose(f) != 0 ||
                                                     ::truncate(imagen.c_str(), static_cast<off_t>(bytes)) != 0) {
    return "no se puede hacer la imagen " + imagen.string() + ": " + std::strerror(errno);
  }
  if (auto e = ordenar({"mkfs.exfat", imagen.string()}); !e.empty()) return e;
  // exfat-fuse mounts block devices only (as root it refuses a plain file).
  std::string dispositivo;
  if (auto e = ordenar({"losetup", "--find", "--show", imagen.string()}, &dispositivo); !e.empty()) return e;
  while (!dispositivo.empty() && (dispositivo.back() == '\n' || dispositivo.back() == ' ')) dispositivo.pop_back();
  if (dispositivo.empty()) return std::string("losetup no da ningún dispositivo");
  // Made before the mount so that a failed mount can clear its flag and device; when it goes at
  // the return, it neither unmounts nor detaches again.
  std::unique_ptr<Montaje> montaje(new Montaje(punto, dispositivo));
  if (auto e = ordenar({"mount.exfat-fuse", dispositivo, punto.string()}); !e.empty()) {
    montaje->montado_ = false;
    ordenar({"losetup", "--detach", dispositivo});
    montaje->dispositivo_.clear();
    return e;
  }
  return montaje;
}

void Montaje::desmontar() {
  if (montado_) {
    montado_ = false;
    // The FUSE daemon or a killed program's descriptors may hold it for a
    // moment; a lazy detach is the last resort.
    bool hecho = false;
    for (int intento = 0; intento < 50 && !hecho; ++intento) {
      // EINVAL means the point is no longer a mount, which counts as done; 50 tries 20 ms apart
      // wait about one second.
      hecho = ::umount2(punto_.c_str(), 0) == 0 || errno == EINVAL;
      if (!hecho) std::this_thread::sleep_for(20ms);
    }
    if (!hecho) ::umount2(punto_.c_str(), MNT_DETACH);
  }
  if (!dispositivo_.empty()) {
    // The FUSE daemon ends shortly after the unmount and lets go of the
    // device; a device still held is freed by the kernel when it is let go.
    ordenar({"losetup", "--detach", dispositivo_});
    dispositivo_.clear();
  }
}

std::variant<std::unique_ptr<Montaje>, std::string> mudar_a_tmpfs(const fs::path& carpeta, std::uint64_t bytes) {
  // The tree is moved aside under a sibling name, e.g. ".../selmora/v3" becomes
  // ".../selmora/v3.disco".
  const fs::path aparte = carpeta.string() + ".disco";
  std::error_code error;
  fs::rename(carpeta, aparte, error);
  if (error) {
    ADD_FAILURE() << "rename " << carpeta << ": " << error.message();
    return error.message();
  }
  fs::create_directory(carpeta);
  auto montado = Montaje::tmpfs(carpeta, bytes);
  if (std::holds_alternative<std::string>(montado)) {
    // After a failed mount, the empty mount point is removed and the tree renamed back.
    fs::remove(carpeta, error);
    fs::rename(aparte, carpeta, error);
    return montado;
  }
  // "aparte/." makes cp -a copy the folder's contents, hidden entries included, into the mount
  // point, keeping modes, links and times; "--" ends cp's options.
  if (auto e = ordenar({"cp", "-a", "--", aparte.string() + "/.", carpeta.string()}); !e.empty()) {
    ADD_FAILURE() << e;
    return e;
  }
  fs::remove_all(aparte, error);
  return montado;
}

}  // namespace tovira::prueba
