// The model file: header, connection code, tagged reservoir records, tagged readout
// record, nothing after. Kind dispatch for saving and loading lives in the tag tables
// below and nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>  // a seekable std::streambuf over a descriptor (libstdc++)

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <istream>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "core/model.hpp"
#include "core/serialization_error.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"
#include "serialization/binary_reader.hpp"
#include "serialization/binary_writer.hpp"
#include "serialization/error_prefix.hpp"
#include "serialization/file_buffer.hpp"

namespace {

const char* const kModel = "Model";

template <class Base>
struct ComponentKind {
    const char* tag;
    const std::type_info& type;  // matched exactly: a derived class is not this kind
    void (*check)(const Base&);
    void (*save)(const Base&, BinaryWriter&);
    std::shared_ptr<Base> (*load)(BinaryReader&);
    // Reservoirs only: output width for an input width, 0 while it cannot be known.
    std::int64_t (*outputWidth)(const Base&, int input_width);
};

template <class Base, class Kind>
ComponentKind<Base> componentKind(std::int64_t (*outputWidth)(const Base&, int) = nullptr) {
    return {Kind::record_tag,
            typeid(Kind),
            [](const Base& c) { static_cast<const Kind&>(c).checkConsistency(); },
            [](const Base& c, BinaryWriter& w) { static_cast<const Kind&>(c).save(w); },
            [](BinaryReader& r) -> std::shared_ptr<Base> { return Kind::load(r); },
            outputWidth};
}

const ComponentKind<Reservoir> kReservoirKinds[] = {
    componentKind<Reservoir, RandomSparseReservoir>(
        [](const Reservoir& r, int) -> std::int64_t { return static_cast<const RandomSparseReservoir&>(r).getNNeurons(); }),
    componentKind<Reservoir, NvarReservoir>(
        [](const Reservoir& r, int input_width) -> std::int64_t {
            return input_width < 1 ? 0 : r.getOutputDim(input_width);
        }),
};

const ComponentKind<Readout> kReadoutKinds[] = {
    componentKind<Readout, RidgeReadout>(),
    componentKind<Readout, RlsReadout>(),
    componentKind<Readout, LmsReadout>(),
};

template <class Base, std::size_t N>
const ComponentKind<Base>* kindOf(const ComponentKind<Base> (&kinds)[N], const Base& component) {
    for (const auto& kind : kinds) {
        if (typeid(component) == kind.type) return &kind;
    }
    return nullptr;
}

template <class Base, std::size_t N>
const ComponentKind<Base>* kindTagged(const ComponentKind<Base> (&kinds)[N], const std::string& tag) {
    for (const auto& kind : kinds) {
        if (tag == kind.tag) return &kind;
    }
    return nullptr;
}

// The tags of a table as a list for the messages: "A and B", "A, B and C".
template <class Base, std::size_t N>
std::string tagList(const ComponentKind<Base> (&kinds)[N]) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) list += i + 1 == N ? " and " : ", ";
        list += kinds[i].tag;
    }
    return list;
}

// Only called once every reservoir has been matched to a kind.
std::int64_t outputWidth(const Reservoir& reservoir, int input_width) {
    return kindOf(kReservoirKinds, reservoir)->outputWidth(reservoir, input_width);
}

[[noreturn]] void fail(const std::string& message) { throw SerializationError("Model: " + message); }

// The widths the reservoirs lock, produce and the readout was fitted to must agree
// wherever all of them are known.
void checkWidths(const std::vector<std::shared_ptr<Reservoir>>& reservoirs, bool parallel,
                 const Readout& readout) {
    std::int64_t combined = 0;  // 0 while unknown
    if (parallel) {
        int common = 0;
        for (const auto& reservoir : reservoirs) {
            const int width = reservoir->getInputDim();
            if (width > 0 && common > 0 && width != common) {
                fail("parallel reservoirs are locked to different input widths.");
            }
            if (width > 0 && common == 0) common = width;
        }
        std::vector<std::int64_t> widths;
        widths.reserve(reservoirs.size());
        bool all_known = true;
        for (const auto& reservoir : reservoirs) {
            widths.push_back(outputWidth(*reservoir, common));
            if (widths.back() <= 0) all_known = false;
        }
        if (all_known) combined = sumFeatureWidths(widths);
    } else {
        int flowing = 0;
        for (const auto& reservoir : reservoirs) {
            const int width = reservoir->getInputDim();
            if (width > 0) {
                if (flowing > 0 && flowing != width) {
                    fail("a serial reservoir is locked to an input width of " + std::to_string(width) +
                         " but the previous reservoir outputs " + std::to_string(flowing) + ".");
                }
                flowing = width;
            }
            flowing = static_cast<int>(outputWidth(*reservoir, flowing));
        }
        combined = sumFeatureWidths({flowing});
    }
    const int fitted = readout.getInputDim();
    if (fitted > 0 && combined > 0 && combined != fitted) {
        fail("the readout is fitted to " + std::to_string(fitted) + " features but the reservoirs output " +
             std::to_string(combined) + ".");
    }
}


// Makes the rename itself durable. Best effort: a directory that cannot be opened or
// synced (some file systems refuse) does not fail a save whose data is already in place.
void syncDirectoryOf(const std::string& path) {
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void Model::checkSavable(bool check_duplicates) const {
    if (reservoirs.empty() || !readout) fail("a model needs at least one reservoir and a readout.");
    for (const auto& reservoir : reservoirs) {
        const auto* kind = kindOf(kReservoirKinds, *reservoir);
        if (!kind) fail("unsupported reservoir type; only " + tagList(kReservoirKinds) + " can be saved.");
        kind->check(*reservoir);
    }
    const auto* readout_kind = kindOf(kReadoutKinds, *readout);
    if (!readout_kind) {
        fail("unsupported readout type; only " + tagList(kReadoutKinds) + " can be saved.");
    }
    readout_kind->check(*readout);
    checkWidths(reservoirs, connection_type == "parallel", *readout);
    if (check_duplicates && holdsDuplicate(reservoirs)) {
        fail("cannot save a model that holds the same reservoir object more than once.");
    }
}

void Model::save(std::ostream& output) const {
    withErrorPrefix(kModel, [&] {
        checkSavable(true);
        BinaryWriter writer(output);
        writer.writeHeader();
        writer.writeU8(connection_type == "parallel" ? 1 : 0);
        writer.writeUInt(static_cast<std::uint32_t>(reservoirs.size()));
        for (const auto& reservoir : reservoirs) {
            const auto* kind = kindOf(kReservoirKinds, *reservoir);
            writer.writeString(kind->tag);
            kind->save(*reservoir, writer);
        }
        const auto* readout_kind = kindOf(kReadoutKinds, *readout);
        writer.writeString(readout_kind->tag);
        readout_kind->save(*readout, writer);
    });
}

void Model::save(const std::string& path) const {
    refuseEmbeddedNul(path);
    withErrorPrefix(kModel, [&] {
        checkSavable(true);  // an unsavable model never creates a file
        // Only a regular file (or a symbolic link, which the rename replaces) is replaced;
        // a replaced file's permission bits carry over to the new one.
        const int kept_mode = replacedFileMode(path);

        // A fresh file next to the target: a concurrent save picks another name and a
        // reader of the target never sees a half-written document. Where the file system
        // allows, the file stays unnamed until it is complete, so a killed save leaves no
        // temporary file behind; elsewhere it is created under its name exclusively.
        std::random_device device;
        const std::function<std::uint32_t()> draw = [&] { return static_cast<std::uint32_t>(device()); };
        TemporaryFile created = createUnnamedTemporaryFile(path, draw);
        if (!created.file) created = createTemporaryFile(path, draw);
        std::FILE* const file = created.file;
        const auto discard = [&] {
            if (created.named) std::remove(created.path.c_str());
        };
        // Before any data is written. A file system without permission bits refuses, and
        // then there is nothing to keep.
        if (kept_mode >= 0) ::fchmod(::fileno(file), static_cast<mode_t>(kept_mode));

        bool written = false;
        try {
            FileBuffer buffer(file);
            std::ostream stream(&buffer);
            save(stream);
            // The data reaches stable storage before a name publishes it.
            written = std::fflush(file) == 0 && std::ferror(file) == 0 && ::fsync(::fileno(file)) == 0;
            if (written) nameTemporaryFile(created, path, draw);
        } catch (...) {
            std::fclose(file);
            discard();
            throw;
        }
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            discard();
            fail("failed to write '" + created.path + "'.");
        }

        std::error_code error;
        std::filesystem::rename(created.path, path, error);
        if (error) {
            discard();
            fail("cannot replace '" + path + "': " + error.message() + ".");
        }
        syncDirectoryOf(path);
    });
}

Model Model::load(std::istream& input) {
    return withErrorPrefix(kModel, [&] {
        BinaryReader reader(input);
        reader.readHeader();
        Model model;
        const std::uint8_t code = reader.readU8();
        if (code > 1) fail("unknown connection code " + std::to_string(code) + ".");
        model.connection_type = code == 1 ? "parallel" : "serial";
        // The count is not trusted for a reservation: entries run out with the data.
        const std::uint32_t count = reader.readUInt();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string tag = reader.readString();
            const auto* kind = kindTagged(kReservoirKinds, tag);
            if (!kind) fail("unknown reservoir type tag '" + tag + "'.");
            model.reservoirs.push_back(kind->load(reader));
        }
        const std::string tag = reader.readString();
        const auto* readout_kind = kindTagged(kReadoutKinds, tag);
        if (!readout_kind) fail("unknown readout type tag '" + tag + "'.");
        model.readout = readout_kind->load(reader);
        if (reader.remaining() != 0) fail("unexpected data after the end of the model.");
        model.checkSavable(false);  // every loaded reservoir is a distinct object
        return model;
    });
}

Model Model::load(const std::string& path) {
    refuseEmbeddedNul(path);
    return withErrorPrefix(kModel, [&] {
        const int fd = openRegularFileForReading(path);  // refuses FIFOs, devices, sockets, folders
        __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);  // owns fd
        std::istream file(&buffer);
        return load(file);
    });
}
