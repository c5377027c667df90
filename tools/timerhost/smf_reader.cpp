#include "smf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace timerhost {

namespace {

// Upper bound on what we load: a MIDI file of this size is damaged or no
// MIDI file at all.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

// A bounds-checked cursor over one chunk.  `offset0` is the chunk's offset
// in the file, for error messages.
class Cursor {
public:
    Cursor(const uint8_t* begin, const uint8_t* end, size_t offset0)
        : begin_(begin), p_(begin), end_(end), offset0_(offset0) {}

    bool AtEnd() const { return p_ >= end_; }
    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    size_t Offset() const { return offset0_ + static_cast<size_t>(p_ - begin_); }

    bool Byte(uint8_t* v) {
        if (p_ >= end_) return false;
        *v = *p_++;
        return true;
    }
    // The count is compared with what is left before the pointer moves, so a huge length from the
    // file never forms a pointer past the end. On failure the cursor stays where it was.
    bool Skip(size_t n) {
        if (n > Left()) return false;
        p_ += n;
        return true;
    }
    const uint8_t* Here() const { return p_; }

    // A variable-length quantity: at most four bytes, seven bits each.
    bool Vlq(uint32_t* v) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!Byte(&b)) return false;
            // The most significant group comes first: 0x81 0x48 gives 1, then 1 * 128 + 72 = 200.
            // Four groups fill at most 28 bits, so the value cannot overflow.
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                *v = value;
                return true;
            }
        }
        return false;  // a fifth byte would be needed: not a valid quantity
    }

private:
    // Stays at the start of the chunk's data so that Offset can report a place in the whole file:
    // with offset0_ 22, the byte four past begin_ is reported as 26.
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
    size_t offset0_;
};

uint32_t Be32(const uint8_t* p) {
    // The bytes are widened before the shift: a byte of 0x80 or more, promoted only to int, would
    // not fit after a shift by 24.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::string At(size_t offset) {
    return " at byte " + std::to_string(offset);
}

// Data bytes that follow a channel status byte.
int DataBytes(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
    // messages two.
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// A channel message whose status byte (or, with running status, first data
// byte) `status` has just been read.
bool ParseChannel(Cursor& c, uint8_t status, uint8_t* running, int64_t tick, size_t eventOffset,
                  const std::string& where, SmfTrack* track, std::string* error) {
    SmfEvent e;
    e.tick = tick;
    int first = 1;
    if (status < 0x80) {
        if (*running == 0) {
            *error = where + ": data byte without a status byte" + At(c.Offset() - 1);
            return false;
        }
        // Running status: this byte is the first data byte.
        e.bytes[0] = *running;
        e.bytes[1] = status;
        first = 2;
    } else {
        *running = status;
        e.bytes[0] = status;
    }
    e.size = static_cast<uint8_t>(1 + DataBytes(e.bytes[0]));
    for (int i = first; i < e.size; ++i) {
        if (!c.Byte(&e.bytes[i]) || e.bytes[i] >= 0x80) {
            *error = where + ": bad or cut-off channel message" + At(eventOffset);
            return false;
        }
    }
    track->events.push_back(e);
    return true;
}

// A meta event's type and data, kept when it is one that is used.
// Returns whether it ends the track.
bool TakeMeta(uint8_t type, const uint8_t* data, uint32_t length, int64_t tick, SmfFile* file,
              SmfTrack* track) {
    SmfEvent e;
    e.tick = tick;
    switch (type) {
        case 0x2F:  // end of track: whatever follows is not part of it
            return true;
        case 0x51:  // tempo
            if (length >= 3) {
                const uint32_t tempo = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
                if (tempo > 0) {
                    e.kind = SmfEventKind::kTempo;
                    e.SetTempo(tempo);
                    track->events.push_back(e);
                    return false;
                }
            }
            break;
        case 0x58:  // time signature
            if (length >= 2 && data[0] > 0 && data[1] < 8) {
                e.kind = SmfEventKind::kTimeSignature;
                e.numerator = data[0];
                e.denominatorPower = data[1];
                track->events.push_back(e);
                return false;
            }
            break;
        case 0x03:  // sequence or track name
            if (track->name.empty()) track->name.assign(reinterpret_cast<const char*>(data), length);
            return false;
        case 0x21:  // port number
            if (length >= 1) {
                if (track->portNumber < 0) track->portNumber = data[0];
                return false;
            }
            break;
        case 0x09:  // port (device) name
            if (track->portName.empty()) track->portName.assign(reinterpret_cast<const char*>(data), length);
            return false;
        default:
            break;
    }
    ++file->skippedEvents;
    return false;
}

bool ParseTrack(Cursor c, size_t trackIndex, SmfFile* file, SmfTrack* track, std::string* error) {
    const std::string where = "track " + std::to_string(trackIndex + 1);
    int64_t tick = 0;
    uint8_t running = 0;  // running status, 0 = none
    bool ended = false;
    while (!c.AtEnd() && !ended) {
        const size_t eventOffset = c.Offset();
        uint32_t delta;
        if (!c.Vlq(&delta)) {
            *error = where + ": bad or cut-off delta time" + At(eventOffset);
            return false;
        }
        tick += delta;
        uint8_t status;
        if (!c.Byte(&status)) {
            *error = where + ": ends inside an event" + At(eventOffset);
            return false;
        }
        if (status < 0xF0) {
            if (!ParseChannel(c, status, &running, tick, eventOffset, where, track, error)) return false;
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            uint32_t length;
            const uint8_t* data = nullptr;
            if (c.Vlq(&length)) data = c.Here();
            if (!data || !c.Skip(length)) {
                *error = where + ": system-exclusive event runs past the end of the track" + At(eventOffset);
                return false;
            }
            // A whole message starts with F0 and ends with F7; a packet of
            // a divided one (F7, or F0 without the end) is not counted.
            if (status == 0xF0 && length > 0 && data[length - 1] == 0xF7) {
                ++file->sysexMessages;
                SmfSysex& m = file->sysex.emplace_back();
                m.track = trackIndex;
                m.tick = tick;
                m.bytes.reserve(length + 1);
                m.bytes.push_back(0xF0);
                m.bytes.insert(m.bytes.end(), data, data + length);
            }
            ++file->skippedEvents;
            continue;
        }
        if (status != 0xFF) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", status);
            *error = where + ": unexpected status byte " + hex + At(c.Offset() - 1);
            return false;
        }
        uint8_t type;
        uint32_t length;
        if (!c.Byte(&type) || !c.Vlq(&length) || length > c.Left()) {
            *error = where + ": meta event runs past the end of the track" + At(eventOffset);
            return false;
        }
        const uint8_t* data = c.Here();
        c.Skip(length);
        ended = TakeMeta(type, data, length, tick, file, track);
    }
    track->endTick = tick;
    return true;
}

}  // namespace

bool ParseSmf(const uint8_t* data, size_t size, SmfFile* out, std::string* error) {
    *out = SmfFile{};
    // 14 bytes are the chunk's name and length (8) plus the three header fields (6). The
    // fixed-offset reads below and the subtraction size - 8 rely on this test.
    if (size < 14 || std::memcmp(data, "MThd", 4) != 0) {
        *error = "not a Standard MIDI File (no MThd header)";
        return false;
    }
    const uint32_t headerLength = Be32(data + 4);
    if (headerLength < 6 || headerLength > size - 8) {
        *error = "damaged MIDI file: bad header length";
        return false;
    }
    out->format = Be16(data + 8);
    const uint16_t announcedTracks = Be16(data + 10);
    const uint16_t division = Be16(data + 12);
    if (out->format > 1) {
        *error = "MIDI file format " + std::to_string(out->format) + " is not supported (only 0 and 1)";
        return false;
    }
    if (division & 0x8000) {
        // The high byte is the frame rate as a negative number: 0xE728 gives -(-25) = 25 frames of
        // 0x28 = 40 ticks, so 1000 ticks per second. A rate of 29 stands for 29.97.
        const int fps = -static_cast<int8_t>(division >> 8);
        const int perFrame = division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0) {
            *error = "damaged MIDI file: bad SMPTE time division";
            return false;
        }
        out->ticksPerSecond = (fps == 29 ? 29.97 : fps) * perFrame;
    } else {
        if (division == 0) {
            *error = "damaged MIDI file: time division is 0";
            return false;
        }
        out->ticksPerQuarter = division;
    }

    // Starts from the stated header length, so a header longer than six bytes is accepted and its
    // extra bytes passed over.
    size_t pos = 8 + headerLength;
    while (pos < size) {
        if (size - pos < 8) {
            // Padding after the last chunk is common; a cut-off chunk header
            // is not.
            bool allZero = true;
            for (size_t i = pos; i < size; ++i) allZero = allZero && data[i] == 0;
            if (allZero) break;
            *error = "damaged MIDI file: cut-off chunk header" + At(pos);
            return false;
        }
        const uint8_t* chunk = data + pos;
        const uint32_t length = Be32(chunk + 4);
        // Written as a subtraction, which cannot wrap because at least 8 bytes are left here; a
        // sum with a length from the file might.
        if (length > size - pos - 8) {
            *error = "damaged MIDI file: chunk runs past the end of the file" + At(pos);
            return false;
        }
        if (std::memcmp(chunk, "MTrk", 4) == 0) {
            SmfTrack track;
            Cursor c(chunk + 8, chunk + 8 + length, pos + 8);
            std::string trackError;
            if (!ParseTrack(c, out->tracks.size(), out, &track, &trackError)) {
                *error = "damaged MIDI file: " + trackError;
                return false;
            }
            out->tracks.push_back(std::move(track));
        }
        // Chunks of other types are stepped over in the same way.
        pos += 8 + size_t{length};
    }
    if (out->tracks.empty()) {
        *error = "damaged MIDI file: no track";
        return false;
    }
    // Only a shortage is an error; tracks beyond the announced number are kept.
    if (out->tracks.size() < announcedTracks) {
        *error = "damaged MIDI file: the header announces " + std::to_string(announcedTracks) +
                 " tracks, the file holds " + std::to_string(out->tracks.size());
        return false;
    }
    return true;
}

bool ReadSmfFile(const std::string& path, SmfFile* out, std::string* error) {
    // Without blocking, so that a FIFO with no writer cannot hold us in
    // open; what is not a regular file is refused before any read, and so
    // is a file too large, by its size.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (uint64_t(st.st_size) > kMaxFileBytes) {
        why = "too large for a MIDI file";
    }
    std::vector<uint8_t> data;
    if (why.empty()) {
        data.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // A file that shrank as it was read is read as it is now.
        data.resize(got);
        if (got == 0 && st.st_size > 0) why = "cannot be read";
    }
    close(fd);
    if (!why.empty()) {
        *error = path + ": " + why;
        return false;
    }
    if (!ParseSmf(data.data(), data.size(), out, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace timerhost
