#!/usr/bin/env python3
"""Variants of a real launcher's resource directory, for the comparison of
launcher-wrap --inspect with what the launcher runs under Wine
(launcher_differential_test.sh), and the builder of resource directories
that make-regressions.py uses.

  launcher_variants.py LAUNCHER OUT_DIR fixed        the fixed set of make test
  launcher_variants.py LAUNCHER OUT_DIR random N S   N random variants, seed S

LAUNCHER carries the probe installer A (resource 100). Every variant is the
same launcher with its resource section written anew: entries reordered,
given twice, named, with raw ids or high bits, in other languages, data
across the section's mapped end, an installer B (A with 16 bytes more, so
that the probe's size of its own file tells which ran) beside or instead of
A, and the installer-temp setting (private) once, twice or in another type
table. Each variant's name is written to OUT_DIR/variants.txt, one a line."""
import os
import random
import struct
import sys

TABLE = 0x80000000
PRIVATE = b'installer-temp=private'
ENGLISH = 0x409


class Table:
    """A directory table: `entries` are (name field, Table or Data); the
    first `named` of them are counted as named entries in the header."""

    def __init__(self, entries, named=0):
        self.entries = entries
        self.named = named


class Data:
    """A resource's bytes; `last` ones are placed after all others."""

    def __init__(self, data, last=False):
        self.data = data
        self.last = last


def directory(rva, root):
    """The section's bytes for the tree under `root`: tables in preorder,
    then the data entries, then the data, each aligned to 8, the `last` ones
    at the end. Returns the bytes and where the first `last` data starts
    (None without one)."""
    tables, datas = [], []

    def visit(node):
        if isinstance(node, Table):
            tables.append(node)
            for _, child in node.entries:
                visit(child)
        else:
            datas.append(node)
    visit(root)
    datas = [d for d in datas if not d.last] + [d for d in datas if d.last]
    at = 0
    table_at = {}
    for table in tables:
        table_at[id(table)] = at
        at += 16 + 8 * len(table.entries)
    entry_at = {}
    for data in datas:
        entry_at[id(data)] = at
        at += 16
    data_at = []
    for data in datas:
        at = (at + 7) & ~7
        data_at.append(at)
        at += len(data.data)
    out = bytearray(at)
    for table in tables:
        offset = table_at[id(table)]
        struct.pack_into('<IIHHHH', out, offset, 0, 0, 0, 0, table.named, len(table.entries) - table.named)
        for i, (name, child) in enumerate(table.entries):
            target = TABLE | table_at[id(child)] if isinstance(child, Table) else entry_at[id(child)]
            struct.pack_into('<II', out, offset + 16 + 8 * i, name, target)
    cut = None
    for data, place in zip(datas, data_at):
        struct.pack_into('<IIII', out, entry_at[id(data)], rva + place, len(data.data), 0, 0)
        out[place:place + len(data.data)] = data.data
        if data.last and cut is None:
            cut = place
    return bytes(out), cut


class Image:
    """A PE32+ image whose resource section is the last but its relocations."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.lfanew = struct.unpack_from('<I', data, 0x3C)[0]
        count, optional_size = struct.unpack_from('<H12xH', data, self.lfanew + 6)
        self.optional = self.lfanew + 24
        self.table = self.optional + optional_size
        self.sections = []
        for i in range(count):
            at = self.table + 40 * i
            name = bytes(data[at:at + 8]).rstrip(b'\0')
            vsize, va, rawsize, raw = struct.unpack_from('<IIII', data, at + 8)
            self.sections.append([name, vsize, va, rawsize, raw])
        self.resource_rva = self.directory(2)[0]
        self.rsrc = next(i for i, s in enumerate(self.sections) if s[2] == self.resource_rva)

    def directory(self, index):
        return struct.unpack_from('<II', self.data, self.optional + 112 + 8 * index)

    def resources(self):
        """(type, name, language) -> bytes."""
        base = self.offset(self.resource_rva)
        found = {}

        def table(at):
            named, ids = struct.unpack_from('<HH', self.data, base + at + 12)
            for i in range(named + ids):
                yield struct.unpack_from('<II', self.data, base + at + 16 + 8 * i)
        for t, t_at in table(0):
            for n, n_at in table(t_at & ~TABLE):
                for l, d_at in table(n_at & ~TABLE):
                    rva, size = struct.unpack_from('<II', self.data, base + d_at)
                    found[(t, n, l)] = bytes(self.data[self.offset(rva):self.offset(rva) + size])
        return found

    def offset(self, rva):
        for _, vsize, va, rawsize, raw in self.sections:
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        raise ValueError('rva outside the sections')

    def with_resources(self, section, virtual_size=None, subsystem=None):
        """The image with `section` as its resource section's bytes (mapped
        up to `virtual_size`, by default all of them) and the sections after
        it moved up behind it."""
        alignment = struct.unpack_from('<I', self.data, self.optional + 32)[0]
        file_alignment = struct.unpack_from('<I', self.data, self.optional + 36)[0]
        align = lambda value, to: (value + to - 1) // to * to
        sections = [list(s) for s in self.sections]
        rsrc = sections[self.rsrc]
        head = bytes(self.data[:rsrc[4]])
        rsrc[1] = len(section) if virtual_size is None else virtual_size
        rsrc[3] = align(len(section), file_alignment)
        body = bytearray(head) + section + bytes(rsrc[3] - len(section))
        moved = {}
        for i in range(self.rsrc + 1, len(sections)):
            before = sections[i - 1]
            old = list(sections[i])
            sections[i][2] = align(before[2] + max(before[1], before[3] if i - 1 != self.rsrc else rsrc[1]), alignment)
            sections[i][4] = len(body)
            body += self.data[old[4]:old[4] + old[3]]
            moved[i] = (old[2], sections[i][2], max(old[1], old[3]))
        for i, (name, vsize, va, rawsize, raw) in enumerate(sections):
            struct.pack_into('<IIII', body, self.table + 40 * i + 8, vsize, va, rawsize, raw)
        for index in range(16):
            rva, size = self.directory(index)
            if index == 2:
                rva, size = rsrc[2], rsrc[1]
            elif index == 4:
                rva, size = 0, 0
            else:
                for old_va, new_va, span in moved.values():
                    if rva and old_va <= rva < old_va + span:
                        rva = rva - old_va + new_va
            struct.pack_into('<II', body, self.optional + 112 + 8 * index, rva, size)
        last = sections[-1]
        struct.pack_into('<I', body, self.optional + 56, align(last[2] + max(last[1], last[3]), alignment))
        struct.pack_into('<I', body, self.optional + 64, 0)
        if subsystem is not None:
            struct.pack_into('<H', body, self.optional + 68, subsystem)
        return bytes(body)


def languages(*pairs):
    return Table([(language, data if isinstance(data, Data) else Data(data)) for language, data in pairs])


def tree(own, data_names, types_extra=(), order=None):
    """The launcher's own resources (icons, group, version, manifest) with
    `data_names`, the raw-data type's name table, and `types_extra`, more
    root entries (name field, Table), in `order` (a key on name fields)."""
    by_type = {}
    for (t, n, l), data in sorted(own.items()):
        if t == 10:
            continue
        by_type.setdefault(t, []).append((n, languages((l, data))))
    root = [(t, Table(names)) for t, names in by_type.items()]
    if data_names is not None:
        root.append((10, data_names))
    root += list(types_extra)
    root.sort(key=lambda entry: (order or (lambda field: field))(entry[0]))
    return Table(root)


def variants(launcher, rng=None, count=0):
    """(name, image bytes, virtual size or None) of every variant."""
    image = Image(launcher)
    own = image.resources()
    a = own[(10, 100, ENGLISH)]
    b = a + b'B' * 16
    rva = image.resource_rva
    out = []

    def add(name, names, extra=(), order=None):
        # Data marked `last` lies past the section's VirtualSize, inside its
        # raw data, where the sections after it are moved up.
        section, cut = directory(rva, tree(own, names, extra, order))
        out.append((name, image.with_resources(section, cut)))

    eng = lambda data: languages((ENGLISH, data))
    setting = eng(PRIVATE)
    fixed = [
        ('as-wrapped', Table([(100, eng(a))])),
        ('private', Table([(100, eng(a)), (200, setting)])),
        ('private-with-digest', Table([(100, eng(a)), (200, setting), (201, eng(bytes(16)))])),
        ('digest-15-bytes', Table([(100, eng(a)), (201, eng(bytes(15)))])),
        ('empty-installer', Table([(100, eng(b''))])),
        ('installer-twice-a-b', Table([(100, eng(a)), (100, eng(b))])),
        ('installer-twice-b-a', Table([(100, eng(b)), (100, eng(a))])),
        ('named-low-word-100-after', Table([(100, eng(a)), (TABLE | 100, eng(b))])),
        ('named-low-word-100-before', Table([(TABLE | 100, eng(b)), (100, eng(a))], named=1)),
        ('named-only-low-word-100', Table([(TABLE | 100, eng(b))], named=1)),
        ('raw-id-high-bits-100', Table([(0x10064, eng(b))])),
        ('installer-high-bits-beside', Table([(100, eng(a)), (0x10064, eng(b))])),
        ('setting-before-installer', Table([(200, setting), (100, eng(a))])),
        ('setting-twice-in-english', Table([(100, eng(a)), (200, languages((ENGLISH, PRIVATE), (ENGLISH, PRIVATE)))])),
        ('setting-named-low-word-200', Table([(100, eng(a)), (TABLE | 200, setting)])),
        ('installer-neutral-and-english', Table([(100, languages((0, b), (ENGLISH, a)))])),
        ('installer-english-and-german', Table([(100, languages((ENGLISH, a), (0x407, b)))])),
        ('installer-german-only', Table([(100, languages((0x407, a)))])),
        ('installer-english-twice', Table([(100, languages((ENGLISH, a), (ENGLISH, b)))])),
        ('installer-language-text-bit', Table([(100, languages((TABLE | ENGLISH, a)))])),
        ('unknown-raw-data-beside', Table([(100, eng(a)), (300, eng(b'x'))])),
    ]
    for name, names in fixed:
        add(name, names)
    # Two raw-data types at the root: the second holding the setting or B.
    add('raw-data-type-twice-setting', Table([(100, eng(a))]), [(10, Table([(200, setting)]))])
    add('raw-data-type-twice-installer', Table([(100, eng(a))]), [(10, Table([(100, eng(b))]))])
    add('raw-data-type-named-low-word', Table([(100, eng(a))]), [(TABLE | 10, Table([(100, eng(b))]))])
    add('types-out-of-order', Table([(100, eng(a))]), order=lambda field: -field)
    add('unknown-type-beside', Table([(100, eng(a))]), [(23, Table([(1, eng(b'<html/>'))]))])
    # B past the section's mapped end, A inside it.
    add('installer-past-virtual-size', Table([(100, languages((ENGLISH, Data(b, last=True))))]))
    add('setting-past-virtual-size', Table([(100, eng(a)), (200, languages((ENGLISH, Data(PRIVATE, last=True))))]))
    # Random ones: names, ids, languages and the setting drawn, in any order.
    for k in range(count):
        if rng.random() < 0.4:
            # As launcher-wrap could write it: which installer, and whether
            # the setting and the digest are there.
            names = [(100, eng(rng.choice([a, b])))]
            if rng.random() < 0.5:
                names.append((200, eng(PRIVATE)))
            if rng.random() < 0.5:
                names.append((201, eng(bytes(16))))
            add('random-%d' % k, Table(names))
            continue
        pool = [100, 100, 200, 201, TABLE | 100, TABLE | 200, 0x10064, 150]
        names = []
        for _ in range(rng.randint(1, 4)):
            field = rng.choice(pool)
            low = field & 0xFFFF
            data = {100: rng.choice([a, b, b'']), 200: PRIVATE, 201: bytes(rng.choice([16, 15]))}.get(low, b'x')
            langs = [(rng.choice([ENGLISH, ENGLISH, 0, 0x407, TABLE | ENGLISH]), data) for _ in range(rng.randint(1, 2))]
            names.append((field, languages(*langs)))
        if rng.random() < 0.5:
            names.sort(key=lambda entry: entry[0] & 0xFFFF)
        named = sum(1 for field, _ in names if field & TABLE) if rng.random() < 0.3 else 0
        extra = [(10, Table([(200, setting)]))] if rng.random() < 0.15 else []
        add('random-%d' % k, Table(names, named=named), extra)
    return out


def main():
    launcher, out_dir, mode = sys.argv[1:4]
    rng, count = None, 0
    if mode == 'random':
        count, rng = int(sys.argv[4]), random.Random(int(sys.argv[5]))
    os.makedirs(out_dir, exist_ok=True)
    names = []
    for name, data in variants(open(launcher, 'rb').read(), rng, count):
        os.makedirs(os.path.join(out_dir, name), exist_ok=True)
        with open(os.path.join(out_dir, name, 'setup.exe'), 'wb') as f:
            f.write(data)
        names.append(name)
    with open(os.path.join(out_dir, 'variants.txt'), 'w') as f:
        f.write(''.join(n + '\n' for n in names))


if __name__ == '__main__':
    main()
