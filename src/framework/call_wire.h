// The message of one call from a web process to the UI process, on either path: a
// GVariant of this type. Its fields, in order: the command name; the address of the
// document that made the call; whether that document was still its frame's current one;
// whether the body is raw bytes; the body; then the texts sent apart from a JSON body,
// each the value of the member that the body holds as "":
// - inline: the bytes of every key and text, one after the other (key, text, key,
//   text, ...), then their lengths in that order;
// - in sealed files: the bytes of every key, their lengths, and for each key the index
//   of its file among the message's files.
// Every list is of fixed-size items, so that the UI process finds the n-th of them in
// constant time even in a message it does not trust, and reads a call's texts only
// once it has allowed the call.
#ifndef VELMORA_CALL_WIRE_H
#define VELMORA_CALL_WIRE_H

#define VELMORA_CALL_TYPE "(aysbbayayauayauah)"

enum {
  VELMORA_CALL_NAME = 0,
  VELMORA_CALL_DOCUMENT = 1,
  VELMORA_CALL_CURRENT = 2,
  VELMORA_CALL_RAW = 3,
  VELMORA_CALL_BODY = 4,
  VELMORA_CALL_INLINE_BYTES = 5,
  VELMORA_CALL_INLINE_LENGTHS = 6,
  VELMORA_CALL_FILE_KEYS = 7,
  VELMORA_CALL_FILE_KEY_LENGTHS = 8,
  VELMORA_CALL_FILE_INDEXES = 9,
};

#endif
