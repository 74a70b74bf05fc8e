#ifndef K5_MKVIEW_EXPORTS_K5_MKVIEW_H_
#define K5_MKVIEW_EXPORTS_K5_MKVIEW_H_

// The functions the terminal calls: the twelve, six that fetch a book without waiting, and the
// switch of the snapshot store. Texts are NUL-terminated UTF-16; `err`, `time` and
// `instrument` are caller-owned buffers whose content length on entry is their capacity. No
// failure leaves a call: it becomes a text in err and, where there is a result, -1.

#if defined(_WIN32)
#define K5_CALL __stdcall
#define K5_EXPORT
#else
#define K5_CALL
#define K5_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

K5_EXPORT void K5_CALL OrderBook_Free(int refnum, char16_t* err);
K5_EXPORT void K5_CALL PositionBook_Free(int refnum, char16_t* err);
K5_EXPORT void K5_CALL InitCreds(const char16_t* server, double open, int magic, int exp,
                                 char16_t* err);
K5_EXPORT void K5_CALL InitTimeZoneInfo(int gmtServerOffset, char16_t* err);
K5_EXPORT int K5_CALL OrderBook(const char16_t* instrument, int mt4Time, char16_t* err);
K5_EXPORT int K5_CALL PositionBook(const char16_t* instrument, int mt4Time, char16_t* err);
K5_EXPORT int K5_CALL OrderBook_Sz(int refnum, char16_t* err);
K5_EXPORT int K5_CALL PositionBook_Sz(int refnum, char16_t* err);
K5_EXPORT void K5_CALL OrderBook_BookData(int refnum, double* shortCounts, double* longCounts,
                                          double* prices, int arrSz, char16_t* err);
K5_EXPORT void K5_CALL PositionBook_BookData(int refnum, double* shortCounts, double* longCounts,
                                             double* prices, int arrSz, char16_t* err);
K5_EXPORT void K5_CALL OrderBook_MetaData(int refnum, double* bucketWidth, double* price, int arrSz,
                                          char16_t* time, char16_t* instrument, char16_t* err);
K5_EXPORT void K5_CALL PositionBook_MetaData(int refnum, double* bucketWidth, double* price,
                                             int arrSz, char16_t* time, char16_t* instrument,
                                             char16_t* err);

// Non-blocking book requests. _Start checks its arguments as OrderBook does, takes the active
// credentials and the server-clock offsets as they are now, and returns a ticket (at least 1)
// without waiting for the network; -1 and a text in err for what OrderBook would refuse before
// sending, and when 64 tickets of the kind are under way or not yet collected. _Poll returns 0
// while the request is under way (err empty); the book's refnum once it is stored, or -1 with
// the very text OrderBook would have written when it failed: either way the ticket ends. An
// unknown or ended ticket gives -1 and "Invalid ticket passed in <n>". _Cancel ends a ticket at
// once and discards its book; an unknown ticket is ignored. Every request, blocking or not, ends
// within 30 s.
K5_EXPORT int K5_CALL OrderBook_Start(const char16_t* instrument, int mt4Time, char16_t* err);
K5_EXPORT int K5_CALL PositionBook_Start(const char16_t* instrument, int mt4Time, char16_t* err);
K5_EXPORT int K5_CALL OrderBook_Poll(int ticket, char16_t* err);
K5_EXPORT int K5_CALL PositionBook_Poll(int ticket, char16_t* err);
K5_EXPORT void K5_CALL OrderBook_Cancel(int ticket, char16_t* err);
K5_EXPORT void K5_CALL PositionBook_Cancel(int ticket, char16_t* err);

// Turns the store of snapshots on (megabytes > 0, the bound of the folder) or off (0, as at load).
// With it on, a book whose answer the store holds comes from the store without a request: past
// snapshots once fetched, by this process or another using the same folder, and the latest for
// 60 s; a request for what is under way awaits that transfer. An empty folder is the user's cache
// folder. When the folder cannot be made or written, err says why and the store is off.
K5_EXPORT void K5_CALL SnapshotStore(const char16_t* folder, int megabytes, char16_t* err);

}  // extern "C"

#endif  // K5_MKVIEW_EXPORTS_K5_MKVIEW_H_
