#!/usr/bin/env python3
"""Writes the hand-made inputs of this folder (the files that fuzzing found
are kept as found). Run once by hand when a case is added:
  make-regressions.py TEMPLATE.exe APP.msi OUTPUT_DIR
TEMPLATE gives a real version record and manifest, APP a real package."""
import os
import struct
import subprocess
import sys


def resources_of(image):
    """(type, name, language) -> bytes of a well-formed image's resources."""
    lfanew = struct.unpack_from('<I', image, 0x3C)[0]
    count, optional_size = struct.unpack_from('<H12xH', image, lfanew + 6)
    optional = lfanew + 24
    rva = struct.unpack_from('<I', image, optional + 112 + 8 * 2)[0]
    sections = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from('<IIII', image, at + 8)
        sections.append((va, max(vsize, rawsize), raw))
    def offset(address):
        for va, size, raw in sections:
            if va <= address < va + size:
                return raw + address - va
    base = offset(rva)
    def table(at):
        named, ids = struct.unpack_from('<HH', image, base + at + 12)
        for i in range(named + ids):
            yield struct.unpack_from('<II', image, base + at + 16 + 8 * i)
    found = {}
    for t, t_at in table(0):
        for n, n_at in table(t_at & 0x7FFFFFFF):
            for l, d_at in table(n_at & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from('<II', image, base + d_at)
                found[(t, n, l)] = image[offset(data_rva):offset(data_rva) + size]
    return found


def resource_section(rva, resources):
    """A well-formed resource section at `rva` for [(type, name, language, bytes)]."""
    tree = {}
    for t, n, l, data in resources:
        tree.setdefault(t, {}).setdefault(n, {})[l] = data
    tables = bytearray()
    def table_size(entries):
        return 16 + 8 * entries
    # Lay out: root, type tables, name tables, data entries, data.
    layout = [('root', None, len(tree))]
    for t in sorted(tree):
        layout.append(('type', t, len(tree[t])))
    for t in sorted(tree):
        for n in sorted(tree[t]):
            layout.append(('name', (t, n), len(tree[t][n])))
    at = 0
    where = {}
    for kind, key, entries in layout:
        where[(kind, key)] = at
        at += table_size(entries)
    leaves = [(t, n, l) for t in sorted(tree) for n in sorted(tree[t]) for l in sorted(tree[t][n])]
    data_entries = at
    at += 16 * len(leaves)
    data_at = {}
    for leaf in leaves:
        at = (at + 7) & ~7
        data_at[leaf] = at
        at += len(tree[leaf[0]][leaf[1]][leaf[2]])
    out = bytearray(at)
    def put_table(offset, entries):
        struct.pack_into('<IIHHHH', out, offset, 0, 0, 0, 0, 0, len(entries))
        for i, (ident, target) in enumerate(entries):
            struct.pack_into('<II', out, offset + 16 + 8 * i, ident, target)
    put_table(0, [(t, 0x80000000 | where[('type', t)]) for t in sorted(tree)])
    for t in sorted(tree):
        put_table(where[('type', t)], [(n, 0x80000000 | where[('name', (t, n))]) for n in sorted(tree[t])])
    for t in sorted(tree):
        for n in sorted(tree[t]):
            put_table(where[('name', (t, n))],
                      [(l, data_entries + 16 * leaves.index((t, n, l))) for l in sorted(tree[t][n])])
    for i, leaf in enumerate(leaves):
        data = tree[leaf[0]][leaf[1]][leaf[2]]
        struct.pack_into('<IIII', out, data_entries + 16 * i, rva + data_at[leaf], len(data), 0, 0)
        out[data_at[leaf]:data_at[leaf] + len(data)] = data
    return bytes(out)


def image(sections, machine=0x8664, magic=0x20B, characteristics=0x0022, subsystem=1,
          section_alignment=0x1000, file_alignment=0x1000, size_of_headers=0x1000, directories=None):
    """A PE image: sections are (name, rva, bytes, characteristics), laid out
    one after another in the file from size_of_headers on. Its subsystem is
    the native one by default, which CreateProcess does not start: each file
    here is refused as an installer too, not only as a launcher or template."""
    directories = directories or {}
    optional_size = (112 if magic == 0x20B else 96) + 8 * 16
    lfanew = 0x40
    headers = bytearray(max(size_of_headers, 0x400) if size_of_headers < 0x10000 else 0x400)
    headers[0:2] = b'MZ'
    struct.pack_into('<I', headers, 0x3C, lfanew)
    headers[lfanew:lfanew + 4] = b'PE\0\0'
    struct.pack_into('<HHIIIHH', headers, lfanew + 4, machine, len(sections), 0, 0, 0, optional_size, characteristics)
    optional = lfanew + 24
    struct.pack_into('<H', headers, optional, magic)
    raw = (max(size_of_headers, len(headers)) if size_of_headers < 0x10000 else len(headers))
    body = bytearray()
    table = optional + optional_size
    end_of_image = 0x1000
    for i, (name, rva, data, flags) in enumerate(sections):
        size = (len(data) + file_alignment - 1) // file_alignment * file_alignment if file_alignment else len(data)
        struct.pack_into('<8sIIIIIIHHI', headers, table + 40 * i, name, len(data), rva, size, raw + len(body),
                         0, 0, 0, 0, flags)
        body += data + bytes(size - len(data))
        end_of_image = max(end_of_image, rva + len(data))
    struct.pack_into('<II', headers, optional + 32, section_alignment, file_alignment)
    struct.pack_into('<I', headers, optional + 56, (end_of_image + 0xFFF) & ~0xFFF)
    struct.pack_into('<I', headers, optional + 60, size_of_headers)
    struct.pack_into('<H', headers, optional + 68, subsystem)
    count_at = optional + (108 if magic == 0x20B else 92)
    struct.pack_into('<I', headers, count_at, 16)
    for index, (rva, size) in directories.items():
        struct.pack_into('<II', headers, count_at + 4 + 8 * index, rva, size)
    headers = headers + bytes(raw - len(headers))
    return bytes(headers) + bytes(body)


def main():
    template, package, out = sys.argv[1:4]
    own = resources_of(open(template, 'rb').read())
    version = own[(16, 1, 0x409)]
    manifest = own[(24, 1, 0x409)]
    code = (b'.text\0\0\0', 0x1000, b'\xC3' * 16, 0x60000020)
    def write(name, data):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)

    # A 1 KiB file whose headers claim 4 GiB: allocated before the check.
    write('headers-claim-4-gib.exe', image([], size_of_headers=0xFFFFFF00)[:1024])

    # A template of the resources a launcher needs and relocations after
    # them, with a section alignment of 0: a division by zero.
    rsrc = resource_section(0x2000, [(16, 1, 0x409, version), (24, 1, 0x409, manifest)])
    reloc = (b'.reloc\0\0', 0x3000 + len(rsrc) // 0x1000 * 0x1000, bytes(12), 0x42000040)
    write('section-alignment-zero.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040), reloc], section_alignment=0,
                directories={2: (0x2000, len(rsrc)), 5: (reloc[1], 12)}))

    # A version record nested 8190 blocks deep (each 8 bytes: length, value
    # length, type, an empty key), in a launcher's resources.
    depth = 8190
    nested = b''.join(struct.pack('<HHHH', 8 * (depth - level), 0, 1, 0) for level in range(depth))
    rsrc = resource_section(0x2000, [(16, 1, 0x409, nested), (24, 1, 0x409, manifest)])
    write('version-record-nested-8190-deep.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))

    # Resource tables that all point at one table: the root's 3000 entries
    # at one table of names, its 3000 at one table of languages, whose 3000
    # name one data entry: 27 billion entries to a walk.
    def shared_tables(entries, data_size):
        name_table = 16 + 8 * entries
        language_table = name_table + 16 + 8 * entries
        data_entry = language_table + 16 + 8 * entries
        data = data_entry + 16
        out = bytearray(data + data_size)
        for offset, target in ((0, 0x80000000 | name_table), (name_table, 0x80000000 | language_table),
                               (language_table, data_entry)):
            struct.pack_into('<IIHHHH', out, offset, 0, 0, 0, 0, 0, entries)
            for i in range(entries):
                struct.pack_into('<II', out, offset + 16 + 8 * i, 1000 + i if offset == 0 else i + 1, target)
        struct.pack_into('<IIII', out, data_entry, 0x2000 + data, data_size, 0, 0)
        return bytes(out)
    rsrc = shared_tables(3000, 16)
    write('resource-tables-shared-3000.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))
    # The same shape, small, over 64 KiB of data: every entry read (a
    # template's resources are) takes 40 cubed times 64 KiB.
    rsrc = shared_tables(40, 65536)
    write('resource-tables-shared-data.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))

    # Programs that Windows does not start, which a check of MZ and PE alone
    # let through: the 68-byte stub, a DLL, an executable cut in half.
    write('stub-mz-pe-68-bytes.exe', b'MZ' + bytes(58) + struct.pack('<I', 64) + b'PE\0\0')
    write('dll.exe', image([code], characteristics=0x2022))
    write('cut-in-half.exe', image([code, (b'.data\0\0\0', 0x2000, b'\1' * 0x3000, 0xC0000040)])[:0x2800])

    # Programs cut short where the file tells it (GUI programs, which
    # Windows would start): a certificate table that ends past the file's
    # end, an NSIS first header and an Inno Setup loader table that say the
    # file holds more than it does.
    program = image([code], subsystem=2)
    write('signature-past-the-end.exe',
          image([code], subsystem=2, directories={4: (len(program), 4096)}))
    x86 = dict(machine=0x014C, magic=0x10B, characteristics=0x0102, subsystem=2)
    stub = image([code], **x86)
    first_header = struct.pack('<II', 0, 0xDEADBEEF) + b'NullsoftInst' + struct.pack('<ii', 8192, 1 << 20)
    write('nsis-data-past-the-end.exe', stub + first_header + bytes(512 - len(first_header)))
    table = b'rDlPtS\xCD\xE6\xD7{\x0B*' + struct.pack('<IIIIiIIi', 1, 1 << 20, 0, 0, 0, 0, 0, 0)
    rsrc = resource_section(0x2000, [(10, 11111, 0x409, table)])
    write('inno-table-past-the-end.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}, **x86))

    # A package whose Media table names a cabinet of 7168 characters.
    long_name = os.path.join(out, 'cabinet-name-7168-characters.msi')
    with open(package, 'rb') as source, open(long_name, 'wb') as copy:
        copy.write(source.read())
    subprocess.run(['msibuild', long_name, '-q', "UPDATE Media SET Cabinet='#" + 'x' * 7167 + "'"], check=True)

    launcher_findings(own, package, write)


def launcher_findings(own, package, write):
    """Launchers that the tool once read otherwise than the loader, and the
    inputs that made its readers take memory out of all proportion."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'tests',
                                    'packaging'))
    from launcher_variants import Data, Table, directory, TABLE
    code = (b'.text\0\0\0', 0x1000, b'\xC3' * 16, 0x60000020)
    version, manifest = own[(16, 1, 0x409)], own[(24, 1, 0x409)]
    a = image([code])  # the installers: small images, A and B
    b = a + b'B' * 16
    eng = lambda data: Table([(0x409, data if isinstance(data, Data) else Data(data))])

    def launcher(name, data_names, extra=(), record=None, cut=False):
        """A launcher of the tool's kind around a made-up image: version record,
        manifest and `data_names` as the raw-data type's table of names."""
        root = [(10, data_names), (16, Table([(1, eng(record or version))])), (24, Table([(1, eng(manifest))]))]
        root += list(extra)
        section, past = directory(0x2000, Table(sorted(root, key=lambda entry: entry[0] & 0xFFFF)))
        data = bytearray(image([code, (b'.rsrc\0\0\0', 0x2000, section, 0x40000040)],
                               directories={2: (0x2000, len(section))}))
        if cut:
            # Mapped only up to the data marked last: the bytes beyond are
            # the file's, not what the loader maps there.
            lfanew = struct.unpack_from('<I', data, 0x3C)[0]
            struct.pack_into('<I', data, lfanew + 24 + 112 + 8 * 16 + 40 + 8, past)
        write(name, bytes(data))

    # The name table of raw data: 100 -> A, then a numbered entry whose name
    # field is 0x80000064 -> B, which the loader's search lands on.
    launcher('installer-entry-with-text-bit-low-word-100.exe', Table([(100, eng(a)), (TABLE | 100, eng(b))]))
    # The installer past its section's VirtualSize, inside its raw data.
    launcher('installer-past-the-sections-virtual-size.exe', Table([(100, eng(Data(a, last=True)))]), cut=True)
    # Two raw-data types at the root, the second holding the setting.
    launcher('raw-data-type-twice-setting-in-the-second.exe', Table([(100, eng(a))]),
             [(10, Table([(200, eng(b'installer-temp=private'))]))])
    launcher('installer-of-0-bytes.exe', Table([(100, eng(b''))]))
    # The version record with its CompanyName twice: a JSON reader keeps
    # the last, the text the first.
    key = 'CompanyName'.encode('utf-16-le') + b'\0\0'
    start = version.index(key) - 6
    length = (struct.unpack_from('<H', version, start)[0] + 3) & ~3
    record = bytearray(version[:start + length] + version[start:start + length] + version[start + length:])
    for ancestor in ('StringFileInfo', '040904B0', '040904b0'):
        at = bytes(record).find(ancestor.encode('utf-16-le'))
        if at >= 0:
            struct.pack_into('<H', record, at - 6, struct.unpack_from('<H', record, at - 6)[0] + length)
    struct.pack_into('<H', record, 0, struct.unpack_from('<H', record, 0)[0] + length)
    launcher('version-record-with-a-key-twice.exe', Table([(100, eng(a))]), record=bytes(record))

    # A named type and name over 12000 language entries: each entry got its
    # own copy of both 64 KiB texts (1.5 GB from 360 KB).
    text = 32767
    entries = 12000
    names_at = 16 + 8
    languages_at = names_at + 16 + 8
    data_entries = languages_at + 16 + 8 * entries
    text_at = data_entries + 16 * entries
    rsrc = bytearray(text_at + 2 + 2 * text + 16)
    struct.pack_into('<IIHHHH', rsrc, 0, 0, 0, 0, 0, 1, 0)
    struct.pack_into('<II', rsrc, 16, TABLE | text_at, TABLE | names_at)
    struct.pack_into('<IIHHHH', rsrc, names_at, 0, 0, 0, 0, 1, 0)
    struct.pack_into('<II', rsrc, names_at + 16, TABLE | text_at, TABLE | languages_at)
    struct.pack_into('<IIHHHH', rsrc, languages_at, 0, 0, 0, 0, 0, entries)
    for i in range(entries):
        struct.pack_into('<II', rsrc, languages_at + 16 + 8 * i, i + 1, data_entries + 16 * i)
        struct.pack_into('<IIII', rsrc, data_entries + 16 * i, 0x2000 + text_at, 2, 0, 0)
    struct.pack_into('<H', rsrc, text_at, text)
    rsrc[text_at + 2:text_at + 2 + 2 * text] = 'T'.encode('utf-16-le') * text
    write('resource-texts-copied-per-language-entry.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, bytes(rsrc), 0x40000040)], directories={2: (0x2000, len(rsrc))}))

    # A package whose _Columns names one column of Media 20000 times, by a
    # name of 65535 bytes: each definition got its own copy (1.3 GB from 230 KB).
    long_name = 65535
    rows = 20000
    columns = (struct.pack('<H', 1) * rows + b''.join(struct.pack('<H', 0x8000 + i + 1) for i in range(rows)) +
               struct.pack('<H', 2) * rows + struct.pack('<H', 0x8000 + 0x0104) * rows)
    streams = [('_Tables', b''), ('_Columns', columns),
               ('_StringPool', struct.pack('<HHHHHH', 1252, 0, 5, 1, long_name, 1)),
               ('_StringData', b'Media' + b'N' * long_name), ('Media', b'\1\2\3')]
    write('column-name-copied-per-definition.msi', compound_file(streams))

    # app.msi with one more entry that its tree does not reach (a copy of
    # its Media table's), and with a cycle among its siblings.
    package_bytes = open(package, 'rb').read()
    write('directory-entry-outside-the-tree.msi', edit_directory(package_bytes, 'unlinked'))
    write('directory-tree-with-a-cycle.msi', edit_directory(package_bytes, 'cycle'))
    embedded = os.path.join(os.path.dirname(package), 'cabinet-embedded.msi')
    write('media-table-outside-the-tree-ahead-of-the-real-one.msi',
          media_ahead_of_the_real_one(open(embedded, 'rb').read()))


def stream_name(table):
    """A table's stream name as a package stores it (packed, behind 0x4840)."""
    def six(c):
        if c.isdigit():
            return ord(c) - 48
        if 'A' <= c <= 'Z':
            return ord(c) - 55
        if 'a' <= c <= 'z':
            return ord(c) - 61
        return {'.': 62, '_': 63}[c]
    units = [0x4840]
    i = 0
    while i < len(table):
        if i + 1 < len(table):
            units.append(0x3800 + six(table[i]) + (six(table[i + 1]) << 6))
            i += 2
        else:
            units.append(0x4800 + six(table[i]))
            i += 1
    return units


def compound_file(streams):
    """A version-3 compound file of a package's class holding `streams`
    [(table name, bytes)] in its root storage, each in regular sectors (the
    mini-stream cutoff is 0), its tree a chain of right siblings."""
    sector = 512
    data_sectors = []
    starts = []
    for _, data in streams:
        count = (len(data) + sector - 1) // sector
        starts.append(sum(data_sectors) if count else 0xFFFFFFFE)
        data_sectors.append(count)
    entries = 1 + len(streams)
    dir_sectors = (entries * 128 + sector - 1) // sector
    total_data = sum(data_sectors)
    fat_sectors = 1
    while (fat_sectors + dir_sectors + total_data) > fat_sectors * (sector // 4):
        fat_sectors += 1
    fat = [0xFFFFFFFD] * fat_sectors
    first_dir = len(fat)
    fat += [first_dir + i + 1 for i in range(dir_sectors - 1)] + [0xFFFFFFFE]
    base = len(fat)
    starts = [s + base if s != 0xFFFFFFFE else s for s in starts]
    for count in data_sectors:
        at = len(fat)
        fat += [at + i + 1 for i in range(count - 1)] + ([0xFFFFFFFE] if count else [])
    fat += [0xFFFFFFFF] * (fat_sectors * (sector // 4) - len(fat))
    header = bytearray(512)
    header[0:8] = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
    struct.pack_into('<HHHHH', header, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIIII', header, 40, 0, fat_sectors, first_dir, 0, 0, 0xFFFFFFFE, 0, 0xFFFFFFFE)
    struct.pack_into('<I', header, 72, 0)
    for i in range(109):
        struct.pack_into('<I', header, 76 + 4 * i, i if i < fat_sectors else 0xFFFFFFFF)
    def entry(name_units, kind, right, child, start, size, clsid=b''):
        e = bytearray(128)
        for k, unit in enumerate(name_units):
            struct.pack_into('<H', e, 2 * k, unit)
        struct.pack_into('<HBB', e, 64, 2 * len(name_units) + 2, kind, 1)
        struct.pack_into('<III', e, 68, 0xFFFFFFFF, right, child)
        e[80:80 + len(clsid)] = clsid
        struct.pack_into('<II', e, 116, start, size)
        return e
    package_class = bytes([0x84, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46])
    directory = entry([ord(c) for c in 'Root Entry'], 5, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0, package_class)
    for i, (name, data) in enumerate(streams):
        right = i + 2 if i + 1 < len(streams) else 0xFFFFFFFF
        directory += entry(stream_name(name), 2, right, 0xFFFFFFFF, starts[i], len(data))
    directory += bytes(dir_sectors * sector - len(directory))
    body = b''.join(struct.pack('<I', v) for v in fat) + directory
    for (_, data), count in zip(streams, data_sectors):
        body += data + bytes(count * sector - len(data))
    return bytes(header) + body


class Compound:
    """A version-3 package read for editing: its allocation table, directory
    entries' offsets, and streams (regular or in the mini stream)."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.sector = 1 << struct.unpack_from('<H', data, 30)[0]
        self.fat = []
        self.fat_sectors = [struct.unpack_from('<I', data, 76 + 4 * i)[0]
                            for i in range(min(struct.unpack_from('<I', data, 44)[0], 109))]
        for s in self.fat_sectors:
            self.fat += struct.unpack_from('<%dI' % (self.sector // 4), data, (s + 1) * self.sector)
        self.entries = [(s + 1) * self.sector + 128 * k for s in self.chain(struct.unpack_from('<I', data, 48)[0])
                        for k in range(self.sector // 128)]
        self.mini_fat = []
        for s in self.chain(struct.unpack_from('<I', data, 60)[0]):
            self.mini_fat += struct.unpack_from('<%dI' % (self.sector // 4), data, (s + 1) * self.sector)
        self.mini_stream = self.chain(struct.unpack_from('<I', data, self.entries[0] + 116)[0])

    def chain(self, s):
        found = []
        while s < 0xFFFFFFFA:
            found.append(s)
            s = self.fat[s]
        return found

    def find(self, units):
        name = struct.pack('<%dH' % len(units), *units) + b'\0\0'
        return next(i for i, at in enumerate(self.entries)
                    if self.data[at + 66] == 2 and self.data[at:at + len(name)] == name)

    def places(self, index):
        """The file offsets and lengths of stream `index`'s pieces."""
        at = self.entries[index]
        start, size = struct.unpack_from('<II', self.data, at + 116)
        pieces = []
        if size < struct.unpack_from('<I', self.data, 56)[0]:
            s = start
            while s < 0xFFFFFFFA and size > 0:
                offset = s * 64
                pieces.append(((self.mini_stream[offset // self.sector] + 1) * self.sector + offset % self.sector,
                               min(64, size)))
                size -= min(64, size)
                s = self.mini_fat[s]
        else:
            for s in self.chain(start):
                pieces.append(((s + 1) * self.sector, min(self.sector, size)))
                size -= min(self.sector, size)
        return pieces

    def read(self, index):
        return b''.join(bytes(self.data[o:o + n]) for o, n in self.places(index))

    def write(self, index, data):
        for o, n in self.places(index):
            self.data[o:o + n] = data[:n]
            data = data[n:]


def media_ahead_of_the_real_one(package):
    """The finding as it was: `package` (its Media table names an embedded
    cabinet) with its Media table changed to name a cabinet beside it, and
    the unchanged table kept as an entry that the tree does not reach, ahead
    of the real one in the directory's array (where a scan finds it first)."""
    cf = Compound(package)
    media = cf.find(stream_name('Media'))
    original = cf.read(media)
    pool = cf.read(cf.find(stream_name('_StringPool')))
    strings = cf.read(cf.find(stream_name('_StringData')))
    texts, offset = [None], 0
    for i in range(4, len(pool), 4):
        length = struct.unpack_from('<H', pool, i)[0]
        texts.append(strings[offset:offset + length])
        offset += length
    cabinet = texts.index(b'#app.cab')
    beside = texts.index(b'readme.txt') if b'readme.txt' in texts else next(
        i for i, text in enumerate(texts) if text and not text.startswith(b'#'))
    reference = struct.pack('<H', cabinet)
    assert original.count(reference) == 1
    cf.write(media, original.replace(reference, struct.pack('<H', beside)))
    # The kept table, padded with empty rows past the mini-stream cutoff so
    # that it lies in sectors of its own appended to the file. A table is
    # stored column by column: DiskId (2 bytes), LastSequence (4), then four
    # string references (2 each).
    widths = [2, 4, 2, 2, 2, 2]
    assert sum(widths) == len(original)
    rows = (4096 + len(original) - 1) // len(original)
    kept, at = b'', 0
    for width in widths:
        kept += original[at:at + width] + bytes(width * (rows - 1))
        at += width
    length = len(kept)
    first = len(cf.data) // cf.sector - 1
    count = (length + cf.sector - 1) // cf.sector
    assert first + count <= len(cf.fat)
    for k in range(count):
        struct.pack_into('<I', cf.data, (cf.fat_sectors[0] + 1) * cf.sector + 4 * (first + k),
                         first + k + 1 if k + 1 < count else 0xFFFFFFFE)
    cf.data += kept + bytes(count * cf.sector - length)
    # The real entry moves to an unused slot behind; the tree points there.
    free = next(i for i, at in enumerate(cf.entries) if cf.data[at + 66] == 0)
    real, fake = cf.entries[free], cf.entries[media]
    cf.data[real:real + 128] = cf.data[fake:fake + 128]
    for at in cf.entries:
        for field in (68, 72, 76):
            if cf.data[at + 66] != 0 and struct.unpack_from('<I', cf.data, at + field)[0] == media:
                struct.pack_into('<I', cf.data, at + field, free)
    struct.pack_into('<III', cf.data, fake + 68, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    struct.pack_into('<II', cf.data, fake + 116, first, length)
    return bytes(cf.data)


def edit_directory(package, how):
    """`package` with its directory changed: 'unlinked' copies the Media
    table's entry into an unused one that nothing refers to; 'cycle' points
    the last sibling of the root's children back at the first."""
    data = bytearray(package)
    sector = 1 << struct.unpack_from('<H', data, 30)[0]
    fat = []
    for i in range(min(struct.unpack_from('<I', data, 44)[0], 109)):
        at = (struct.unpack_from('<I', data, 76 + 4 * i)[0] + 1) * sector
        fat += struct.unpack_from('<%dI' % (sector // 4), data, at)
    offsets = []
    s = struct.unpack_from('<I', data, 48)[0]
    while s < 0xFFFFFFFA:
        offsets += [(s + 1) * sector + 128 * k for k in range(sector // 128)]
        s = fat[s]
    kinds = [data[at + 66] for at in offsets]
    media = struct.pack('<%dH' % len(stream_name('Media')), *stream_name('Media'))
    if how == 'unlinked':
        source = next(at for at in offsets if data[at:at + len(media)] == media and data[at + 66] == 2)
        target = offsets[kinds.index(0)]
        data[target:target + 128] = data[source:source + 128]
        struct.pack_into('<III', data, target + 68, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    else:
        first = struct.unpack_from('<I', data, offsets[0] + 76)[0]
        at = offsets[first]
        while struct.unpack_from('<I', data, at + 72)[0] != 0xFFFFFFFF:
            at = offsets[struct.unpack_from('<I', data, at + 72)[0]]
        struct.pack_into('<I', data, at + 72, first)
    return bytes(data)


main()
