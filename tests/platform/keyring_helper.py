#!/usr/bin/python3
"""Test peer for the private keyring session of scripts/with-keyring.

  keyring_helper.py unlock    unlocks the default collection with the session's password
  keyring_helper.py prompter  answers the keyring daemon's next prompt with that password,
                              as the desktop's prompter would once the user typed it; prints
                              "ready" when it listens and ends after one prompt (or 30 s)

The prompter speaks the daemon's prompter protocol: a Diffie-Hellman exchange in the
1536-bit MODP group, HKDF-SHA256 to a 16-byte key, and the password in AES-128-CBC with
PKCS#7 padding, each value base64 in a key-file section.
"""
import base64
import os
import secrets
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSWORD = os.environ["VELMORA_KEYRING_PASSWORD"].encode()

# RFC 3526, group 5; generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF",
    16,
)
PRIME_BYTES = (PRIME.bit_length() + 7) // 8
SECTION = "sx-aes-1"


def unlock():
    bus = dbus.SessionBus()
    service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
    _, session = service.OpenSession(
        "plain", dbus.String("", variant_level=1), dbus_interface="org.freedesktop.Secret.Service"
    )
    collection = service.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")
    secret = dbus.Struct(
        (session, dbus.ByteArray(b""), dbus.ByteArray(PASSWORD), "text/plain"), signature="oayays"
    )
    service.UnlockWithMasterPassword(
        collection, secret, dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"
    )


def b64(number_or_bytes):
    if isinstance(number_or_bytes, int):
        number_or_bytes = number_or_bytes.to_bytes((number_or_bytes.bit_length() + 7) // 8, "big")
    return base64.b64encode(number_or_bytes).decode()


def key_file_value(text, name):
    for line in text.splitlines():
        if line.startswith(name + "="):
            return line[len(name) + 1:]
    raise ValueError("no " + name + " in the exchange")


class Prompter(dbus.service.Object):
    def __init__(self, bus, loop):
        super().__init__(bus, "/org/gnome/keyring/Prompter")
        self.bus = bus
        self.loop = loop
        self.private = secrets.randbelow(PRIME - 3) + 2
        self.public = pow(2, self.private, PRIME)
        self.key = None

    def callback(self, sender, path):
        return dbus.Interface(self.bus.get_object(sender, path, introspect=False),
                              "org.gnome.keyring.internal.Prompter.Callback")

    def ready(self, sender, path, reply, exchange):
        GLib.idle_add(lambda: self.callback(sender, path).PromptReady(
            reply, dbus.Dictionary({}, signature="sv"), exchange,
            reply_handler=lambda: None, error_handler=lambda e: None) and False)

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="o", sender_keyword="sender")
    def BeginPrompting(self, path, sender=None):
        self.ready(sender, path, "", "[%s]\npublic=%s\n" % (SECTION, b64(self.public)))

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="osa{sv}s",
                         sender_keyword="sender")
    def PerformPrompt(self, path, kind, properties, exchange, sender=None):
        peer = int.from_bytes(base64.b64decode(key_file_value(exchange, "public")), "big")
        shared = pow(peer, self.private, PRIME).to_bytes(PRIME_BYTES, "big")
        self.key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=None).derive(shared)
        reply = "[%s]\npublic=%s\n" % (SECTION, b64(self.public))
        if kind == "password":
            iv = secrets.token_bytes(16)
            padder = padding.PKCS7(128).padder()
            padded = padder.update(PASSWORD) + padder.finalize()
            encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
            sealed = encryptor.update(padded) + encryptor.finalize()
            reply += "secret=%s\niv=%s\n" % (b64(sealed), b64(iv))
        self.ready(sender, path, "yes", reply)

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="o", sender_keyword="sender")
    def StopPrompting(self, path, sender=None):
        self.callback(sender, path).PromptDone(reply_handler=lambda: None, error_handler=lambda e: None)
        GLib.timeout_add(200, self.loop.quit)


def prompter():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    name = dbus.service.BusName("org.gnome.keyring.SystemPrompter", bus, do_not_queue=True)
    Prompter(bus, loop)
    print("ready", flush=True)
    GLib.timeout_add_seconds(30, loop.quit)
    loop.run()
    del name


if __name__ == "__main__":
    {"unlock": unlock, "prompter": prompter}[sys.argv[1]]()
