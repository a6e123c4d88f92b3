// The run record and its parts. Each record lists its JSON fields once, in declaration
// order, through a static fields() function; the one encoder and decoder in json.hpp
// work from that list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::result {

// The most disks and graphics devices a machine lists: detection keeps the first ones,
// and the results service refuses a record with more.
inline constexpr std::size_t kMaxDisks = 32;
inline constexpr std::size_t kMaxGPUs = 8;

// How a field's key is treated when its value is empty (false, zero, "", absent
// reference, list without elements).
enum Omit { Keep = 0, OmitEmpty = 1 };

using Time = std::chrono::sys_seconds;

// A list that distinguishes "never filled" (null) from "created but empty" ([]).
template <class T>
using NullableList = std::optional<std::vector<T>>;

struct Client {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string Go;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.Version, Keep);
    f("os", s.OS, Keep);
    f("arch", s.Arch, Keep);
    f("go", s.Go, OmitEmpty);
  }
};

struct CPU {
  std::string Model;
  int Cores = 0;
  int Threads = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("model", s.Model, Keep);
    f("cores", s.Cores, Keep);
    f("threads", s.Threads, Keep);
  }
};

// A disk as seen from a folder.
struct Disk {
  std::string Model;
  std::string Kind;
  std::string Filesystem;
  std::optional<int> FreePct;
  std::optional<bool> Encrypted;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("model", s.Model, OmitEmpty);
    f("kind", s.Kind, OmitEmpty);
    f("filesystem", s.Filesystem, OmitEmpty);
    f("free_pct", s.FreePct, OmitEmpty);
    f("encrypted", s.Encrypted, OmitEmpty);
  }
};

struct Link {
  int Gen = 0;
  int Lanes = 0;
  int MaxGen = 0;
  int MaxLanes = 0;
  double SATAGbps = 0;
  int USBMbps = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("gen", s.Gen, OmitEmpty);
    f("lanes", s.Lanes, OmitEmpty);
    f("max_gen", s.MaxGen, OmitEmpty);
    f("max_lanes", s.MaxLanes, OmitEmpty);
    f("sata_gbps", s.SATAGbps, OmitEmpty);
    f("usb_mbps", s.USBMbps, OmitEmpty);
  }
};

// One inventory disk.
struct DiskInfo {
  std::optional<int64_t> PowerOnHours;
  int ID = 0;
  std::string Model;
  std::string Kind;
  std::string Bus;
  bool External = false;
  uint64_t CapacityBytes = 0;
  std::string Firmware;
  std::optional<result::Link> Link;
  std::string Form;
  std::string InnerKind;
  std::string Bridge;
  std::string Raid;
  bool Virtual = false;
  bool Boot = false;
  bool Tested = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("power_on_hours", s.PowerOnHours, OmitEmpty);
    f("id", s.ID, Keep);
    f("model", s.Model, OmitEmpty);
    f("kind", s.Kind, OmitEmpty);
    f("bus", s.Bus, OmitEmpty);
    f("external", s.External, OmitEmpty);
    f("capacity_bytes", s.CapacityBytes, OmitEmpty);
    f("firmware", s.Firmware, OmitEmpty);
    f("link", s.Link, OmitEmpty);
    f("form", s.Form, OmitEmpty);
    f("inner_kind", s.InnerKind, OmitEmpty);
    f("bridge", s.Bridge, OmitEmpty);
    f("raid", s.Raid, OmitEmpty);
    f("virtual", s.Virtual, OmitEmpty);
    f("boot", s.Boot, OmitEmpty);
    f("tested", s.Tested, OmitEmpty);
  }
};

struct GPULink {
  int Gen = 0;
  int Lanes = 0;
  std::string Tunnel;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("gen", s.Gen, OmitEmpty);
    f("lanes", s.Lanes, OmitEmpty);
    f("tunnel", s.Tunnel, OmitEmpty);
  }
};

// One inventory graphics device.
struct GPUInfo {
  std::optional<result::GPULink> Link;
  int ID = 0;
  std::string Model;
  std::string Kind;
  std::string VendorID;
  std::string DeviceID;
  std::string Driver;
  std::string API;
  uint64_t MemoryBytes = 0;
  bool Tested = false;
  std::string Note;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("link", s.Link, OmitEmpty);
    f("id", s.ID, Keep);
    f("model", s.Model, OmitEmpty);
    f("kind", s.Kind, OmitEmpty);
    f("vendor_id", s.VendorID, OmitEmpty);
    f("device_id", s.DeviceID, OmitEmpty);
    f("driver", s.Driver, OmitEmpty);
    f("api", s.API, OmitEmpty);
    f("memory_bytes", s.MemoryBytes, OmitEmpty);
    f("tested", s.Tested, OmitEmpty);
    f("note", s.Note, OmitEmpty);
  }
};

struct Module {
  std::string Made;
  std::string Slot;
  uint64_t SizeBytes = 0;
  std::string Type;
  std::string Form;
  int SpeedMTs = 0;
  int ConfiguredMTs = 0;
  int Rank = 0;
  std::string MakerRaw;
  std::string Part;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("made", s.Made, OmitEmpty);
    f("slot", s.Slot, OmitEmpty);
    f("size_bytes", s.SizeBytes, Keep);
    f("type", s.Type, OmitEmpty);
    f("form", s.Form, OmitEmpty);
    f("speed_mts", s.SpeedMTs, OmitEmpty);
    f("configured_mts", s.ConfiguredMTs, OmitEmpty);
    f("rank", s.Rank, OmitEmpty);
    f("maker_raw", s.MakerRaw, OmitEmpty);
    f("part", s.Part, OmitEmpty);
  }
};

struct Memory {
  std::string Type;
  int SpeedMTs = 0;
  bool Rated = false;
  std::string Form;
  int Slots = 0;
  int Channels = 0;
  bool Virtual = false;
  std::vector<Module> Modules;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("type", s.Type, OmitEmpty);
    f("speed_mts", s.SpeedMTs, OmitEmpty);
    f("rated", s.Rated, OmitEmpty);
    f("form", s.Form, OmitEmpty);
    f("slots", s.Slots, OmitEmpty);
    f("channels", s.Channels, OmitEmpty);
    f("virtual", s.Virtual, OmitEmpty);
    f("modules", s.Modules, OmitEmpty);
  }
};

struct Board {
  std::string Vendor;
  std::string Model;
  bool Integrated = false;  // a board the console report leaves out; Linux detection never sets it

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("vendor", s.Vendor, OmitEmpty);
    f("model", s.Model, OmitEmpty);
    f("integrated", s.Integrated, OmitEmpty);
  }
};

struct Machine {
  result::CPU CPU;
  uint64_t MemoryBytes = 0;
  std::string OSName;
  std::string Kernel;
  std::string Vendor;
  std::string Product;
  result::Disk Disk;  // the disk that holds the system-disk test folder
  std::optional<result::Disk> USB;
  std::vector<DiskInfo> Disks;
  std::vector<GPUInfo> GPUs;
  std::optional<result::Memory> Memory;
  std::optional<result::Board> Board;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("cpu", s.CPU, Keep);
    f("memory_bytes", s.MemoryBytes, Keep);
    f("os_name", s.OSName, OmitEmpty);
    f("kernel", s.Kernel, OmitEmpty);
    f("vendor", s.Vendor, OmitEmpty);
    f("product", s.Product, OmitEmpty);
    f("disk", s.Disk, Keep);
    f("usb", s.USB, OmitEmpty);
    f("disks", s.Disks, OmitEmpty);
    f("gpus", s.GPUs, OmitEmpty);
    f("memory", s.Memory, OmitEmpty);
    f("board", s.Board, OmitEmpty);
  }
};

// One measurement.
struct Result {
  std::optional<int> Device;  // inventory index of the measured disk or graphics device
  std::string Proof;
  std::string Test;
  double Value = 0;
  std::string Unit;
  NullableList<double> Samples;
  int Threads = 0;
  int64_t DurationMS = 0;
  // The warnings printed for this test, each without its "warning: LABEL: " lead-in.
  std::vector<std::string> Warnings;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("device", s.Device, OmitEmpty);
    f("proof", s.Proof, OmitEmpty);
    f("test", s.Test, Keep);
    f("value", s.Value, Keep);
    f("unit", s.Unit, Keep);
    f("samples", s.Samples, Keep);
    f("threads", s.Threads, Keep);
    f("duration_ms", s.DurationMS, Keep);
    f("warnings", s.Warnings, OmitEmpty);
  }
};

struct Run {
  std::string Schema;
  result::Client Client;
  result::Machine Machine;
  NullableList<Result> Results;
  Time StartedAt{};
  int64_t DurationMS = 0;
  std::string Country;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("schema", s.Schema, Keep);
    f("client", s.Client, Keep);
    f("machine", s.Machine, Keep);
    f("results", s.Results, Keep);
    f("started_at", s.StartedAt, Keep);
    f("duration_ms", s.DurationMS, Keep);
    f("country", s.Country, OmitEmpty);
  }
};

inline constexpr const char* kSchema = "pelmora.run/v1";

}  // namespace pelmora::result
