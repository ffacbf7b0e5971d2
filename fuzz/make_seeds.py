#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): valid
inputs and a few near-valid ones, made here with the corpus keys the
targets use. Run again after changing a seed; crash inputs found by
bench/fuzz.sh are added beside them by hand (named crash-*)."""

import base64
import hashlib
import json
import os
import struct
import sys
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CORPUS = Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def ipc():
    # First byte: the command (texte, texte_ou_rien, booleen, nombre, objet, tout).
    cases = {
        "texte": (0, '{"valeur": "Dupont"}'),
        "texte-manquant": (0, "{}"),
        "texte-nombre": (0, '{"valeur": 3}'),
        "texte-ou-rien-null": (1, '{"valeur": null}'),
        "booleen": (2, '{"valeur": true}'),
        "nombre-grand": (3, '{"valeur": 9223372036854775807}'),
        "nombre-trop-grand": (3, '{"valeur": 9223372036854775808}'),
        "nombre-negatif": (3, '{"valeur": -1}'),
        "nombre-decimal": (3, '{"valeur": 3.0}'),
        "objet": (4, '{"valeur": {"motif": "toux", "liste": [1, 2, {"a": null}]}}'),
        "tout": (5, '{"a": "é", "b": null, "c": false, "d": 20, "e": {}}'),
        "pas-un-objet": (5, '[1, 2]'),
        "vide": (0, "  \n"),
        "cle-double": (0, '{"valeur": "a", "valeur": 1}'),
        "utf8-invalide": (0, b'{"valeur": "\xff\xfe"}'),
    }
    for name, (command, body) in cases.items():
        if isinstance(body, str):
            body = body.encode()
        write("ipc_arguments", name, bytes([command]) + body)


def engine():
    lines = {
        "pong": {"type": "pong"},
        "partial": {"type": "partial", "session_id": "c1", "text": "douleur thoracique depuis trois jours",
                    "confidence": 0.91, "chunk_seq": 4, "run": 2, "committed": 48000},
        "partial-ancien": {"type": "partial", "session_id": "c1", "text": "toux", "confidence": 0.5,
                           "chunk_seq": 0},
        "final": {"type": "final", "session_id": "c1", "text": "fin", "confidence": 1.0, "run": 2},
        "error": {"type": "error", "message": "chunk refusé", "session_id": "c1", "run": 1, "chunk_seq": 3},
        "error-seul": {"type": "error", "message": "modèle absent"},
    }
    for name, line in lines.items():
        write("engine_line", name, json.dumps(line, ensure_ascii=False))
    write("engine_line", "cle-double", '{"type": "pong", "type": "final"}')
    write("engine_line", "seq-negatif", '{"type": "partial", "session_id": "c", "text": "", "confidence": 0, "chunk_seq": -1}')
    write("engine_line", "confidence-texte", '{"type": "final", "session_id": "c", "text": "a", "confidence": "x"}')
    write("engine_line", "pas-json", "Traceback (most recent call last):")


def llm():
    report = {"motif": "Toux", "antecedents": "HTA", "hma": "Toux sèche depuis 5 jours",
              "examen": "Auscultation normale", "conclusion_plan": "Surveillance"}
    text = json.dumps(report, ensure_ascii=False)
    chat = {"id": "x", "choices": [{"index": 0, "message": {"role": "assistant", "content": text}}],
            "usage": {"prompt_tokens": 812, "completion_tokens": 140}}
    write("llm_answer", "chat", json.dumps(chat, ensure_ascii=False))
    fenced = dict(chat, choices=[{"message": {"content": "Voici :\n```json\n" + text + "\n```\nBonne journée"}}])
    write("llm_answer", "chat-fence", json.dumps(fenced, ensure_ascii=False))
    write("llm_answer", "chat-sans-choix", '{"choices": []}')
    write("llm_answer", "chat-usage-negatif", json.dumps(dict(chat, usage={"prompt_tokens": -1})))
    write("llm_answer", "rapport", text)
    write("llm_answer", "rapport-fence-ouverte", "```json\n" + text)
    write("llm_answer", "rapport-section-manquante", json.dumps({"motif": "Toux"}))
    write("llm_answer", "section", '{"hma": "Toux sèche \\u00e9 depuis 5 jours"}')
    write("llm_answer", "courrier", json.dumps({"courrier": "Cher confrère, chère consœur,\n\nJe vous adresse…"}, ensure_ascii=False))
    write("llm_answer", "consignes-fence", "```json\n" + json.dumps({"consignes": "Reposez-vous."}) + "\n```")
    write("llm_answer", "courrier-double", '{"courrier": "A", "courrier": "B"}')


def backup():
    magic = b"VarnelRecovery\x00\x01"
    mac_key = bytes([0x5A]) * 32

    def header(version=1, kdf=1, ops=1, mem=8192, size=4096, valid_mac=True):
        body = magic + struct.pack("<HBBIQ", version, kdf, 0, ops, mem) + bytes(range(16))
        body += struct.pack("<Q", size) + hashlib.blake2b(b"base", digest_size=32).digest()
        mac = hashlib.blake2b(body, digest_size=32, key=mac_key).digest()
        return body + (mac if valid_mac else bytes(32))

    write("backup_header", "phrase", header() + b"\x00" * 64)
    write("backup_header", "phrase-standard", header(ops=3, mem=256 << 20))
    write("backup_header", "phrase-mac-faux", header(valid_mac=False))
    write("backup_header", "phrase-tronquee", header()[:100])
    write("backup_header", "phrase-version-2", header(version=2))
    write("backup_header", "phrase-version-0", header(version=0))
    write("backup_header", "phrase-memoire-enorme", header(mem=1 << 40))
    write("backup_header", "magie-seule", magic)
    # The installation's kind: an SQLCipher file (a random-looking first
    # page), a plain SQLite header, and a file shorter than a header.
    write("backup_header", "cle-page", hashlib.shake_256(b"page").digest(4096))
    write("backup_header", "cle-sqlite-clair", b"SQLite format 3\x00" + struct.pack(">H", 4096) + b"\x01\x01" + bytes(4076))
    write("backup_header", "cle-courte", b"Varnel")


def update():
    minisig = (
        "untrusted comment: signature from minisign secret key\n"
        "RURHfoZn+shgKTEVt+VLlVFRxhUVm71zlUQa33ydrMjGRrNg55KeysXnwktnTva8Fd2jXDY94/yOZyGaogLrQ8s8CyL8fRSGewY=\n"
        "trusted comment: timestamp:1764583200 file:varnel-medical_0.1.7_linux-x86_64.tar.gz version:0.1.7 "
        "platform:linux-x86_64 expires:2027-06-01T00:00:00Z\n"
        "t4zCKlVLs1OCYbZvsN2BSoivH9e7cjOX7QIxX73UYvfMEhjYyKBFuELx5OHA6u6LkOUdA8ctM+ldsZHMOaMODA==\n")
    pub = ("untrusted comment: minisign public key 2960C8FA67867E47\n"
           "RWRHfoZn+shgKeS63Nh0nUW/r31OJhwaJEQYNVAgkbyS73jLmZw+80fw\n")

    def manifest(version="0.1.7", url="https://updates.example.fr/varnel-medical_0.1.7_linux-x86_64.tar.gz",
                 signature=base64.b64encode(minisig.encode()).decode()):
        return json.dumps({"version": version, "notes": "Corrections", "pub_date": "2026-12-01T10:00:00Z",
                           "platforms": {"linux-x86_64": {"url": url, "signature": signature}}})

    write("update_manifest", "manifeste", manifest())
    write("update_manifest", "manifeste-http", manifest(url="http://updates.example.fr/p.tar.gz"))
    write("update_manifest", "manifeste-version-pre", manifest(version="0.2.0-rc.1+build.5"))
    write("update_manifest", "manifeste-pas-base64", manifest(signature="%%%"))
    write("update_manifest", "manifeste-autre-systeme",
          json.dumps({"version": "0.1.7", "platforms": {"darwin-aarch64": {"url": "https://a", "signature": ""}}}))
    write("update_manifest", "minisig", minisig)
    write("update_manifest", "minisig-sans-expiration", minisig.replace(" expires:2027-06-01T00:00:00Z", ""))
    write("update_manifest", "minisig-legacy", minisig.replace("RURH", "RWRH", 1))
    write("update_manifest", "pub", pub)
    write("update_manifest", "pub-base64", base64.b64encode(pub.encode()).decode())


def search():
    for name, typed in {
        "mots": "diab HbA1c",
        "ligature": "Œdème cœur oeil",
        "syntaxe": 'NEAR("a" b) OR -c AND NOT d* : ^e {motif} report:',
        "guillemets": 'il a dit "toux" ""',
        "ponctuation": "« % — … » 2/6 °C",
        "utf8-invalide": b"tou\xc3 \xff\xfe x\xe2\x80",
        "espaces": "\t\n\r\f\v  ",
        "nul": b"a\x00b",
        "oe-multiples": "oeoeoeoe OEoe",
    }.items():
        write("search_query", name, typed)


def audio():
    key = AESGCM(bytes([0x42]) * 32)

    def record(samples, nonce):
        plain = b"".join(struct.pack("<f", s) for s in samples)
        return nonce + key.encrypt(nonce, plain, None)

    nonce = lambda i: bytes([i]) * 12
    full = [0.0, 0.5, -0.5, 1.0]
    # First byte: samples per full record minus one (here 4).
    write("audio_archive", "deux-enregistrements", b"\x03" + record(full, nonce(1)) + record([0.25, -1.0], nonce(2)))
    write("audio_archive", "un-plein", b"\x03" + record(full, nonce(3)))
    two = record(full, nonce(4))
    write("audio_archive", "fin-coupee", b"\x03" + two + two[:20])
    damaged = bytearray(record(full, nonce(5)))
    damaged[14] ^= 1
    write("audio_archive", "altere", b"\x03" + bytes(damaged) + record(full, nonce(6)))
    write("audio_archive", "un-echantillon", b"\x00" + record([0.125], nonce(7)) + record([0.5], nonce(8)))


if __name__ == "__main__":
    ipc()
    engine()
    llm()
    backup()
    update()
    search()
    audio()
    sys.exit(0)
