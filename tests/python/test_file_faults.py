"""Model files and paths whose bytes are not plain UTF-8 text, or hold a NUL byte."""

import errno
import os
import re

import pytest

import ilvar


def _nvar_ridge_model() -> ilvar.Model:
    model = ilvar.Model()
    model.addReservoir(ilvar.NvarReservoir(2, 2), "serial")
    model.setReadout(ilvar.RidgeReadout(1e-6, True))
    return model


def _shown(message: bytes) -> str:
    """A core message as Python shows it: bytes that are not UTF-8 as backslash escapes."""
    return message.decode("utf-8", "backslashreplace")


def _with_tag_byte(data: bytes, tag: bytes, offset: int, value: int) -> tuple[bytes, bytes]:
    start = data.index(tag)
    corrupt = bytearray(data)
    corrupt[start + offset] = value
    bad_tag = bytes(corrupt[start:start + len(tag)])
    return bytes(corrupt), bad_tag


def _is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


_MISSING = os.strerror(errno.ENOENT).encode()

# (name, tag, byte offset in it, new byte, message before the tag)
CORRUPT_TAGS = [
    ("readout-first-byte-ff", b"RidgeReadout", 0, 0xFF, b"Model: unknown readout type tag '"),
    ("readout-lone-continuation", b"RidgeReadout", 5, 0x80, b"Model: unknown readout type tag '"),
    ("reservoir-first-byte-ff", b"NvarReservoir", 0, 0xFF, b"Model: unknown reservoir type tag '"),
    ("reservoir-cut-sequence", b"NvarReservoir", 12, 0xC3, b"Model: unknown reservoir type tag '"),
]


@pytest.mark.parametrize("name, tag, offset, value, head", CORRUPT_TAGS, ids=[c[0] for c in CORRUPT_TAGS])
def test_non_utf8_tags_raise_serialization_error(name, tag, offset, value, head, tmp_path):
    data, bad_tag = _with_tag_byte(_nvar_ridge_model().dumps(), tag, offset, value)
    expected = _shown(head + bad_tag + b"'.")
    with pytest.raises(ilvar.SerializationError) as info:
        ilvar.Model.loads(data)
    assert str(info.value) == expected

    path = tmp_path / "corrupt.bin"
    path.write_bytes(data)
    with pytest.raises(ilvar.SerializationError) as info:
        ilvar.Model.load(str(path))
    assert str(info.value) == expected
    assert os.listdir(tmp_path) == ["corrupt.bin"] and path.read_bytes() == data


# Paths in a folder that does not exist, with bytes that are not UTF-8 in the folder's name.
NON_UTF8_FOLDERS = [b"missing\xff", b"\xc3", b"caf\xe9", b"\xed\xa0\x80"]


@pytest.mark.parametrize("folder", NON_UTF8_FOLDERS, ids=lambda f: f.hex())
def test_non_utf8_paths_raise_serialization_error(folder, tmp_path):
    model = _nvar_ridge_model()
    target = os.fsencode(tmp_path) + b"/" + folder + b"/m.bin"

    with pytest.raises(ilvar.SerializationError) as info:
        model.save(target)
    pattern = (re.escape(_shown(b"Model: cannot create '" + target + b"."))
               + r"[0-9a-f]{16}\.tmp': " + re.escape(_shown(_MISSING + b".")))
    assert re.fullmatch(pattern, str(info.value)), str(info.value)

    with pytest.raises(ilvar.SerializationError) as info:
        ilvar.Model.load(target)
    assert str(info.value) == _shown(b"Model: cannot open '" + target + b"': " + _MISSING + b".")
    assert os.listdir(tmp_path) == []


# (path under the folder as given, the same as the message shows it); a str path is given
# for each that is valid text, a bytes path for all.
NUL_PATHS = [
    (b"a\0b", b"a\\0b"),
    (b"a\0", b"a\\0"),
    (b"a\0zzz", b"a\\0zzz"),
    (b"a\0\xff", b"a\\0\xff"),
]
NUL_CASES = [(relative, shown, as_text) for relative, shown in NUL_PATHS for as_text in (True, False)
             if not as_text or _is_utf8(relative)]


@pytest.mark.parametrize("relative, shown, as_text", NUL_CASES,
                         ids=[f"{r.hex()}-{'str' if t else 'bytes'}" for r, _, t in NUL_CASES])
def test_paths_with_a_nul_byte_raise_value_error(relative, shown, as_text, tmp_path):
    model = _nvar_ridge_model()
    existing = tmp_path / "a"
    model.save(str(existing))
    saved = existing.read_bytes()
    mode = existing.stat().st_mode

    folder = os.fsencode(tmp_path) + b"/"
    path = os.fsdecode(folder + relative) if as_text else folder + relative
    expected = _shown(b"Model: embedded null byte in path '" + folder + shown + b"'.")
    for call in (lambda: model.save(path), lambda: ilvar.Model.load(path)):
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert str(info.value) == expected
    assert os.listdir(tmp_path) == ["a"]
    assert existing.read_bytes() == saved and existing.stat().st_mode == mode
