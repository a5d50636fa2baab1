/*
 * Turns a finished run folder into an ordered list of writes that rebuilds it as a growing
 * acquisition, and replays a chosen stretch of that list on disk. acquisition_of builds the list:
 * whole files first, then per scan the blocks, the calibration and the index record, then leftover
 * bytes and the closing status. Positions in the list are counted in units, one per byte for an
 * append; scan_begin_at and scan_complete_at report such positions, and write_units takes a range
 * of them. Ranges must be replayed in order and without overlap, because an append lands at
 * whatever the end of the file is then.
 */
#include "tarnwick_fixture/acquisition.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "tarnwick/raw/msmasscal.hpp"
#include "tarnwick/raw/read_bytes.hpp"
#include "tarnwick/reader.hpp"
#include "tarnwick_fixture/calfiles.hpp"

namespace tarnwick_fixture {
namespace {

namespace fs = std::filesystem;

Bytes read_all(const fs::path& path) {
    auto bytes = tarnwick::raw::read_file(path);
    if (!bytes) throw std::runtime_error("cannot read " + path.string());
    // The dereferenced result is not a plain local variable, so without the move the whole file
    // would be copied on return.
    return std::move(*bytes);
}

// The bytes of a growing file that are written bit by bit: what is written of it so far.
struct Growing {
    fs::path file;
    Bytes bytes;
    // Everything before this index is already in the write list. It never moves back, so no byte
    // of the file is listed twice.
    std::size_t written = 0;

    // The next bytes up to `end` (those before it not yet written), as one append.
    void append_to(std::vector<AcquisitionWrite>& writes, std::size_t end, std::optional<std::size_t> scan,
                   bool record = false) {
        // Clipping to the file's size keeps a block or record that claims to reach past the end
        // from reading outside the buffer. With 68 bytes written and an end of 168, the append
        // holds bytes 68 to 167. Bytes skipped earlier, such as a gap between blocks, go out with
        // the next append.
        end = std::min(end, bytes.size());
        // Nothing is added when the bytes are already out, as when two scans share one block.
        if (end <= written) return;
        AcquisitionWrite w;
        w.kind = AcquisitionWrite::Kind::Append;
        w.file = file;
        w.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        w.scan = scan;
        w.record = record;
        writes.push_back(std::move(w));
        written = end;
    }
};

AcquisitionWrite whole(fs::path file, Bytes bytes) {
    AcquisitionWrite w;
    w.kind = AcquisitionWrite::Kind::Whole;
    w.file = std::move(file);
    w.bytes = std::move(bytes);
    return w;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Gives Contents.xml text with the status set, trying three cases in turn: default text when there
// is none, replacement of an existing value, or a new element.
std::string with_acq_status(const std::string& text, int status) {
    const std::string value = std::to_string(status);
    if (text.empty()) {
        std::string out = contents_xml(std::nullopt);
        // The search text must match the default status that contents_xml writes; 26 is its
        // length, 11 + 3 + 12 characters.
        const auto at = out.find("<AcqStatus>129</AcqStatus>");
        return out.replace(at, 26, "<AcqStatus>" + value + "</AcqStatus>");
    }
    const auto open = text.find("<AcqStatus>");
    const auto close = text.find("</AcqStatus>");
    std::string out = text;
    // The opening tag is 11 characters long, so the value starts at open + 11 and only the text
    // between the tags changes.
    if (open != std::string::npos && close != std::string::npos && close > open)
        return out.replace(open + 11, close - open - 11, value);
    // The last closing tag is taken as the root's, which makes the new element the root's last
    // child.
    const auto end = out.rfind("</");
    if (end == std::string::npos) throw std::runtime_error("Contents.xml has no root element to add AcqStatus to");
    return out.insert(end, "  <AcqStatus>" + value + "</AcqStatus>\n");
}

std::uint64_t Acquisition::units() const noexcept {
    std::uint64_t total = 0;
    for (const auto& w : writes) total += w.units();
    return total;
}

// The total is taken after the record's write, so each entry is the number of units that must be
// replayed before that scan's index record is complete.
std::vector<std::uint64_t> Acquisition::scan_complete_at() const {
    std::vector<std::uint64_t> at;
    std::uint64_t total = 0;
    for (const auto& w : writes) {
        total += w.units();
        if (w.record) at.push_back(total);
    }
    return at;
}

std::vector<std::uint64_t> Acquisition::scan_begin_at() const {
    std::vector<std::uint64_t> at;
    std::uint64_t total = 0;
    for (const auto& w : writes) {
        // Scan numbers rise from 0, so a scan's first write finds no entry yet and its later ones
        // are passed over. If 50 units come first and a scan appends 100 and then 186 bytes, it
        // begins at 50 and is complete at 336.
        if (w.scan && *w.scan >= at.size()) at.push_back(total);
        total += w.units();
    }
    return at;
}

Acquisition acquisition_of(const fs::path& finished) {
    auto reader = tarnwick::Reader::open(finished);
    if (!reader) throw std::runtime_error("the finished folder does not open: " + reader.error().display());
    const fs::path acq = finished / "AcqData";
    // A reference into the reader, which therefore has to outlive every use of it below.
    const tarnwick::raw::MSScan& msscan = reader->msscan();
    Acquisition out;
    auto& writes = out.writes;

    // Before the first scan: every other file, whole, and Contents.xml saying the run has started.
    std::map<std::string, Growing> growing;
    for (const char* name : {"MSScan.bin", "MSProfile.bin", "MSPeak.bin", "MSMassCal.bin"})
        if (fs::exists(acq / name)) growing[name] = Growing{fs::path("AcqData") / name, read_all(acq / name), 0};
    std::string contents;
    if (fs::exists(acq / "Contents.xml")) {
        const Bytes bytes = read_all(acq / "Contents.xml");
        contents.assign(bytes.begin(), bytes.end());
    }
    std::vector<fs::path> others;
    for (const auto& entry : fs::recursive_directory_iterator(finished))
        if (entry.is_regular_file()) others.push_back(fs::relative(entry.path(), finished));
    // Directory iteration has no fixed order; sorting makes the same folder give the same list
    // each time.
    std::sort(others.begin(), others.end());
    for (const fs::path& file : others) {
        const std::string name = file.filename().string();
        // The names are special only directly inside AcqData; a file of the same name elsewhere is
        // written whole like the rest.
        if (file.parent_path() == "AcqData" && (growing.contains(name) || name == "Contents.xml")) continue;
        writes.push_back(whole(file, read_all(finished / file)));
    }
    writes.push_back(whole("AcqData/Contents.xml", text_bytes(with_acq_status(contents, 1))));
    for (auto& [name, file] : growing) {
        // The data files begin empty, the two indexes with their headers.
        writes.push_back(whole(file.file, {}));
        // For the data files the header is 0, and append_to then adds nothing.
        const std::size_t header = name == "MSScan.bin"      ? msscan.global_header_size
                                   : name == "MSMassCal.bin" ? tarnwick::raw::msmasscal::kHeaderSize
                                                             : 0;
        file.append_to(writes, header, std::nullopt);
    }

    // The data file each block lies in, as the reader reads it.
    const auto data_file = [&](const tarnwick::raw::SpectrumParams& p, bool profile_slot) -> Growing* {
        bool profile = profile_slot;
        // When the header has a format table, the block's format decides the file and the slot is
        // ignored. An unknown format gives null, so the block gets no append of its own and its
        // bytes go out with a later append to that file.
        if (!msscan.formats.empty()) {
            const auto* f = tarnwick::raw::find_format(msscan.formats, p.format_id);
            if (!f) return nullptr;
            profile = f->kind == tarnwick::raw::format_code::kProfileFile;
        }
        auto it = growing.find(profile ? "MSProfile.bin" : "MSPeak.bin");
        return it == growing.end() ? nullptr : &it->second;
    };
    const auto block = [&](const std::optional<tarnwick::raw::SpectrumParams>& p, bool profile_slot, std::size_t i) {
        if (!p) return;
        if (Growing* file = data_file(*p, profile_slot)) file->append_to(writes, p->offset + p->byte_count, i);
    };
    for (std::size_t i = 0; i < msscan.records.size(); ++i) {
        const auto& r = msscan.records[i];
        // The blocks in the order they lie in their files, then the calibration, then the record.
        block(r.profile_params, true, i);
        block(r.centroid_params, false, i);
        if (auto it = growing.find("MSMassCal.bin"); it != growing.end()) {
            // Without a usable offset, one calibration record per scan is assumed: scan 2 then
            // ends after the header and three records.
            const std::size_t end = r.mass_cal_offset && *r.mass_cal_offset >= 0
                                        ? static_cast<std::size_t>(*r.mass_cal_offset) + tarnwick::raw::msmasscal::kRecordSize
                                        : tarnwick::raw::msmasscal::kHeaderSize + tarnwick::raw::msmasscal::kRecordSize * (i + 1);
            it->second.append_to(writes, end, i);
        }
        // The record comes last so that the blocks and calibration listed for this scan are
        // already on disk once it can be read. With a 92-byte header and a stride of 186, scan 0
        // ends at byte 278.
        growing["MSScan.bin"].append_to(writes, msscan.global_header_size + std::size_t{msscan.stride} * (i + 1), i, true);
    }
    // What follows the last scan's bytes (records the reader left out, trailing bytes), then the end.
    for (auto& [name, file] : growing) file.append_to(writes, file.bytes.size(), std::nullopt);
    writes.push_back(whole("AcqData/Contents.xml", text_bytes(with_acq_status(contents, 2))));
    return out;
}

// Replays the units from `from` up to but not including `to`, cutting each write to its overlap
// with that range.
void write_units(const fs::path& dir, const Acquisition& acquisition, std::uint64_t from, std::uint64_t to) {
    std::uint64_t start = 0;
    for (const AcquisitionWrite& w : acquisition.writes) {
        const std::uint64_t end = start + w.units();
        const std::uint64_t lo = std::max(start, from), hi = std::min(end, to);
        if (lo < hi) {
            const fs::path path = dir / w.file;
            fs::create_directories(path.parent_path());
            // A whole file is written in full as soon as the range touches it. Renaming a finished
            // temporary in the same folder means a reader sees the old content or the new, never a
            // part.
            if (w.kind == AcquisitionWrite::Kind::Whole) {
                fs::path temporary = path;
                temporary += ".tmp";
                write_file(temporary, w.bytes);
                fs::rename(temporary, path);
            } else {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) throw std::runtime_error("cannot append to " + path.string());
                // For an append that starts at unit 10 with 5 bytes, the range 12 to 20 gives lo
                // 12 and hi 15: skip 2 bytes, write 3.
                const std::uint8_t* data = w.bytes.data() + (lo - start);
                std::size_t left = static_cast<std::size_t>(hi - lo);
                while (left > 0) {
                    // A write may take fewer bytes than asked, so the loop goes on with the rest.
                    const ssize_t n = ::write(fd, data, left);
                    if (n <= 0) {
                        ::close(fd);
                        throw std::runtime_error("cannot append to " + path.string());
                    }
                    data += n;
                    left -= static_cast<std::size_t>(n);
                }
                ::close(fd);
            }
        }
        start = end;
        if (start >= to) break;
    }
}

}  // namespace tarnwick_fixture
