//+------------------------------------------------------------------+
//| k5-mkview.mqh                                                    |
//| Order books and position books of an instrument, read through    |
//| k5-mkview.dll. One file for MetaTrader 4 and MetaTrader 5.       |
//+------------------------------------------------------------------+
// Where the files go (the terminal's data folder, File > Open Data Folder; MQL5 instead of MQL4
// in MetaTrader 5):
//   MQL4\Libraries\k5-mkview.dll     the library (32-bit in MetaTrader 4, 64-bit in MetaTrader 5)
//   MQL4\Libraries\tervik_token.txt  the access token, written with k5-token
//   MQL4\Include\k5-mkview.mqh       this file; programs say #include <k5-mkview.mqh>
// DLL imports must be allowed: Tools > Options > Expert Advisors > "Allow DLL imports", or
// "Allow DLL imports" on the Common (in newer terminals Dependencies) tab of the program's
// properties.
//
// Texts the library writes into (err, and the time and instrument of the _MetaData calls) are
// passed as `string &`. The library writes at most as many characters as the string held when
// the call began, so each one must be prepared with K5Buffer() before every call: an empty
// string receives nothing, and a call that succeeds hands err back empty. An empty err after a
// call therefore means success.
//
// OrderBook and PositionBook wait for the network on the calling thread (30 s at most): fine in
// a script or an expert, which run on their own threads. Indicators share the terminal's
// interface thread: they use the _Start/_Poll pair (CK5Book::Start and Poll), which never waits.
#ifndef K5_MKVIEW_MQH
#define K5_MKVIEW_MQH

#import "k5-mkview.dll"
void OrderBook_Free(int refnum, string &err);
void PositionBook_Free(int refnum, string &err);
void InitCreds(string server, double open, int magic, int exp, string &err);
void InitTimeZoneInfo(int gmtServerOffset, string &err);
int  OrderBook(string instrument, int mt4Time, string &err);
int  PositionBook(string instrument, int mt4Time, string &err);
int  OrderBook_Sz(int refnum, string &err);
int  PositionBook_Sz(int refnum, string &err);
void OrderBook_BookData(int refnum, double &shortCounts[], double &longCounts[], double &prices[], int arrSz, string &err);
void PositionBook_BookData(int refnum, double &shortCounts[], double &longCounts[], double &prices[], int arrSz, string &err);
void OrderBook_MetaData(int refnum, double &bucketWidth[], double &price[], int arrSz, string &time, string &instrument, string &err);
void PositionBook_MetaData(int refnum, double &bucketWidth[], double &price[], int arrSz, string &time, string &instrument, string &err);
// Without waiting: _Start checks its arguments as OrderBook does and returns a ticket (1, 2, ...)
// at once, or -1 with err. _Poll returns 0 while the request is under way, the book's refnum (as
// OrderBook returns it; free it with _Free) once it has arrived, or -1 with err (the text
// OrderBook would have written) when it failed; either of the last two ends the ticket. _Cancel
// ends a ticket at once and drops its book. At most 64 tickets of each kind at a time.
int  OrderBook_Start(string instrument, int mt4Time, string &err);
int  PositionBook_Start(string instrument, int mt4Time, string &err);
int  OrderBook_Poll(int ticket, string &err);
int  PositionBook_Poll(int ticket, string &err);
void OrderBook_Cancel(int ticket, string &err);
void PositionBook_Cancel(int ticket, string &err);
// The store of snapshots, off until a program turns it on: megabytes > 0 is the bound of its
// folder ("" is the user's own cache folder, shared by every terminal of the user), 0 turns it
// off. With it on, a snapshot fetched once, by any chart or terminal using the folder, comes from
// the store without a request, and the latest book for 60 s. err says why when the folder cannot
// be used; books are then fetched as without it.
void SnapshotStore(string folder, int megabytes, string &err);
#import

#define K5_ERR_CAPACITY  32768  // room for an error text: message, reply body (a proxy's web
                                // page, say) and trace
#define K5_STORE_MEGABYTES 256  // the snapshot store's bound on disk unless a program says
#define K5_TEXT_CAPACITY 64     // room for a book's time or instrument

//+------------------------------------------------------------------+
//| The prefix of this copy's chart objects: `family` and a number   |
//| no other copy in the terminal has, so that two copies on a chart,|
//| or a reloaded copy and the one it replaces, never delete each    |
//| other's objects.                                                 |
//+------------------------------------------------------------------+
string K5CopyPrefix(const string family)
  {
   string counter = "k5.copies";
   double n = 1.0;
   if(GlobalVariableCheck(counter))
      n = GlobalVariableGet(counter) + 1.0;
   GlobalVariableSet(counter, n);
   return(family + IntegerToString((long)n) + ".");
  }

//+------------------------------------------------------------------+
//| The trading server's clock. The library knows two: UTC+2 in      |
//| winter and UTC+3 in summer, and US Eastern time (UTC-5/-4); for  |
//| both, summer follows the US daylight-saving calendar.            |
//+------------------------------------------------------------------+
enum ENUM_K5_SERVER_CLOCK
  {
   K5_CLOCK_AUTO,        // Automatic (from the terminal's clocks)
   K5_CLOCK_UTC2_UTC3,   // UTC+2 in winter, UTC+3 in summer
   K5_CLOCK_US_EASTERN   // US Eastern time (UTC-5 in winter, UTC-4 in summer)
  };

//+------------------------------------------------------------------+
//| A text of `capacity` spaces: a buffer the library may fill with  |
//| up to `capacity` characters when it is passed as `string &`.     |
//+------------------------------------------------------------------+
string K5Buffer(const int capacity)
  {
   string text;
   StringInit(text, capacity, ' ');
   return(text);
  }

//+------------------------------------------------------------------+
//| Whether this program may call the library.                       |
//+------------------------------------------------------------------+
bool K5DllsAllowed()
  {
#ifdef __MQL4__
   return(IsDllsAllowed());
#else
   return(MQLInfoInteger(MQL_DLLS_ALLOWED) != 0);
#endif
  }

//+------------------------------------------------------------------+
//| What to tell the user when K5DllsAllowed() is false.             |
//+------------------------------------------------------------------+
string K5DllsMessage()
  {
   string text = "DLL imports are not allowed: switch on \"Allow DLL imports\" under Tools > Options > ";
   text += "Expert Advisors, or on the Common (Dependencies) tab of this program's properties, then ";
   text += "attach it again";
   return(text);
  }

//+------------------------------------------------------------------+
//| The name of the trading server the terminal is connected to.     |
//+------------------------------------------------------------------+
string K5ServerName()
  {
   return(AccountInfoString(ACCOUNT_SERVER));
  }

//+------------------------------------------------------------------+
//| The line of a library error worth showing: the message. The      |
//| library writes "message\nat <where>" for its own failures and    |
//| "<reply body>\nmessage" when the service answered with an error, |
//| so the message is the first line before a trace and the last one |
//| after a body.                                                    |
//+------------------------------------------------------------------+
string K5Message(const string err)
  {
   string lines[];
   int n = StringSplit(err, '\n', lines);
   while(n > 0 && lines[n - 1] == "")
      n--;
   if(n == 0)
      return("");
   string line = lines[n - 1];
   if(n >= 2 && StringFind(lines[n - 1], "at ") == 0)
      line = lines[0];
   // Never markup: a body cut short (a proxy's web page) leaves no message line.
   if(StringFind(line, "<") >= 0 && StringFind(line, ">") >= 0)
      return("the reply was a web page, not the service's (a proxy?); the Experts log has it");
   return(line);
  }

//+------------------------------------------------------------------+
//| Whether the service refused this very request (a status 4xx      |
//| other than for credentials, time-out or rate, or no book): asking|
//| again would not help, unlike after a transport failure or a 5xx. |
//+------------------------------------------------------------------+
bool K5Refused(const string err)
  {
   string message = K5Message(err);
   if(message == "the service sent no book")
      return(true);
   if(StringFind(message, "HTTP 4") != 0)
      return(false);
   string code = StringSubstr(message, 5, 3);
   return(code != "401" && code != "403" && code != "408" && code != "429");
  }

//+------------------------------------------------------------------+
//| The decimals needed to write `value` as the service sent it (at  |
//| most 8), e.g. 5 for 1.08532 and 4 for a bucket width of 0.0005.  |
//+------------------------------------------------------------------+
int K5Decimals(const double value)
  {
   int digits = 0;
   double scaled = MathAbs(value);
   while(digits < 8 && MathAbs(scaled - MathRound(scaled)) > 1e-6)
     {
      scaled *= 10.0;
      digits++;
     }
   return(digits);
  }

//+------------------------------------------------------------------+
//| The trading server's offset from UTC in whole hours as this      |
//| terminal sees it now. Returns false, with `why`, when the        |
//| terminal cannot tell.                                            |
//+------------------------------------------------------------------+
bool K5ServerOffsetNow(int &hours, string &why)
  {
   datetime gmt = TimeGMT();
#ifdef __MQL5__
   // The terminal's own estimate of the server's clock, good at any time.
   long seconds = (long)(TimeTradeServer() - gmt);
#else
   // MetaTrader 4 has only the time of the last quote. At a weekend, or while the terminal is
   // not connected, that is hours or days old and the difference says nothing about the clock.
   if(TerminalInfoInteger(TERMINAL_CONNECTED) == 0)
     {
      why = "the terminal is not connected to its trading server";
      return(false);
     }
   MqlDateTime utc;
   TimeToStruct(gmt, utc);
   if(utc.day_of_week == 6 || (utc.day_of_week == 5 && utc.hour >= 21) ||
      (utc.day_of_week == 0 && utc.hour < 22))
     {
      why = "the market is closed (weekend), so the last quote's time is old";
      return(false);
     }
   long seconds = (long)(TimeCurrent() - gmt);
   // With quotes flowing the difference is a whole number of hours give or take a few minutes.
   long rest = seconds % 3600;
   if(rest < 0)
      rest = -rest;
   if(rest > 600 && rest < 3000)
     {
      why = "the last quote is too old to read the server's clock from";
      return(false);
     }
#endif
   hours = (int)MathRound((double)seconds / 3600.0);
   return(true);
  }

//+------------------------------------------------------------------+
//| The terminal global variable that keeps the last automatic       |
//| reading of the connected server's clock (names: 63 characters).  |
//+------------------------------------------------------------------+
string K5ClockVariable()
  {
   return(StringSubstr("k5.clock." + K5ServerName(), 0, 63));
  }

//+------------------------------------------------------------------+
//| Whether a server `hours` ahead of UTC at the UTC moment `gmt` is |
//| the library's clock `offset` (2: UTC+2, UTC+3 in US summer; -5:  |
//| US Eastern), i.e. the library turns its time back into `gmt`.    |
//+------------------------------------------------------------------+
bool K5OffsetFits(const int hours, const int offset, const datetime gmt)
  {
   return(K5BarTimeToUtc(gmt + hours * 3600, offset) == gmt);
  }

//+------------------------------------------------------------------+
//| The value InitTimeZoneInfo takes for `clock`: 2 for UTC+2/+3,    |
//| -5 for US Eastern. K5_CLOCK_AUTO estimates it from the terminal's|
//| clocks and takes only the offset that fits today's date (+3/-4   |
//| in US summer, +2/-5 otherwise): a broker fixed at UTC+2 or on    |
//| European summer time would be an hour off all summer. A good     |
//| reading is kept in a terminal global variable, which serves when |
//| the terminal cannot read the clock (MetaTrader 4 at a weekend);  |
//| `why` then says so. Returns false, with `why`, when it cannot    |
//| tell.                                                            |
//+------------------------------------------------------------------+
bool K5TimeZoneOffset(const ENUM_K5_SERVER_CLOCK clock, int &offset, string &why)
  {
   why = "";
   if(clock == K5_CLOCK_UTC2_UTC3)
     {
      offset = 2;
      return(true);
     }
   if(clock == K5_CLOCK_US_EASTERN)
     {
      offset = -5;
      return(true);
     }
   int hours = 0;
   string reason = "";
   string variable = K5ClockVariable();
   if(K5ServerOffsetNow(hours, reason))
     {
      datetime gmt = TimeGMT();
      if(K5OffsetFits(hours, 2, gmt) || K5OffsetFits(hours, -5, gmt))
        {
         offset = K5OffsetFits(hours, 2, gmt) ? 2 : -5;
         GlobalVariableSet(variable, offset);
         return(true);
        }
      string sign = (hours >= 0) ? "+" : "";
      reason = "the server runs at UTC" + sign + IntegerToString(hours) +
               ", which on this date is neither UTC+2/+3 (+3 in US summer) nor US Eastern time";
     }
   else
      if(GlobalVariableCheck(variable))
        {
         offset = (int)GlobalVariableGet(variable);
         if(offset == 2 || offset == -5)
           {
            why = "the server's clock as last read (" + (offset == 2 ? "UTC+2/+3" : "US Eastern") +
                  "), since " + reason;
            return(true);
           }
        }
   why = "cannot tell the trading server's clock: " + reason +
         "; set the input \"Server clock\" to UTC+2/+3 or US Eastern";
   return(false);
  }

//+------------------------------------------------------------------+
//| Tells the library the trading server's clock. Returns "" on      |
//| success, otherwise what failed.                                  |
//+------------------------------------------------------------------+
string K5InitTimeZone(const ENUM_K5_SERVER_CLOCK clock = K5_CLOCK_AUTO)
  {
   if(!K5DllsAllowed())
      return(K5DllsMessage());
   int offset = 0;
   string why = "";
   if(!K5TimeZoneOffset(clock, offset, why))
      return(why);
   string err = K5Buffer(K5_ERR_CAPACITY);
   InitTimeZoneInfo(offset, err);
   if(err != "")
      return("InitTimeZoneInfo(" + IntegerToString(offset) + "): " + err);
   return("");
  }

//+------------------------------------------------------------------+
//| Makes the library use the token file beside it for `server`, the |
//| trading server's name ("" for the one the terminal is connected  |
//| to). Returns "" on success, otherwise what failed.               |
//+------------------------------------------------------------------+
string K5InitCreds(const string server = "")
  {
   if(!K5DllsAllowed())
      return(K5DllsMessage());
   string name = (server == "") ? K5ServerName() : server;
   string err = K5Buffer(K5_ERR_CAPACITY);
   // 0, 0, 0: no authorization code, read the token file.
   InitCreds(name, 0.0, 0, 0, err);
   if(err != "")
      return("InitCreds(\"" + name + "\"): " + err);
   return("");
  }

//+------------------------------------------------------------------+
//| Turns the library's snapshot store on with a bound of `megabytes`|
//| on disk, in the user's own cache folder that every terminal of   |
//| the user shares, or off with 0. With it on, a snapshot fetched   |
//| once (by any chart or terminal) comes back without a request,    |
//| and the latest book for 60 s. Calling it again with the same     |
//| bound keeps it. Returns "" on success, otherwise why it is off   |
//| (books are then fetched as without it).                          |
//+------------------------------------------------------------------+
string K5InitStore(const int megabytes)
  {
   if(!K5DllsAllowed())
      return(K5DllsMessage());
   string err = K5Buffer(K5_ERR_CAPACITY);
   SnapshotStore("", megabytes, err);
   if(err != "")
      return("SnapshotStore(" + IntegerToString(megabytes) + "): " + err);
   return("");
  }

//+------------------------------------------------------------------+
//| K5InitStore, K5InitTimeZone, then K5InitCreds. Returns "" on     |
//| success, otherwise what failed. A store that cannot be used is   |
//| no failure: `note` says so. A program that asks only for the     |
//| latest book needs no clock: with `needClock` false a clock that  |
//| cannot be told is no failure either, and `note` says so too.     |
//+------------------------------------------------------------------+
string K5Init(const string server, const ENUM_K5_SERVER_CLOCK clock, const bool needClock,
              const int storeMegabytes, string &note)
  {
   note = K5InitStore(storeMegabytes);
   string failure = K5InitTimeZone(clock);
   if(failure != "")
     {
      if(needClock)
         return(failure);
      if(note != "")
         note += "; ";
      note += "server clock not set (only the latest books are asked for): " + failure;
     }
   return(K5InitCreds(server));
  }

string K5Init(const string server = "", const ENUM_K5_SERVER_CLOCK clock = K5_CLOCK_AUTO)
  {
   string note = "";
   return(K5Init(server, clock, true, K5_STORE_MEGABYTES, note));
  }

//+------------------------------------------------------------------+
//| The library holds one server's credentials and one server clock  |
//| for the whole terminal: a chart that sets others changes them for|
//| every chart. Each program notes what it gave the library in two  |
//| terminal global variables and looks before each request whether |
//| they still hold it.                                              |
//+------------------------------------------------------------------+
#define K5_SETTINGS_SERVER "k5.library.server"   // a code of the server name
#define K5_SETTINGS_CLOCK  "k5.library.clock"    // the InitTimeZoneInfo value

// A number for a text (global variables hold numbers only); equal texts give equal numbers.
double K5TextCode(const string text)
  {
   double code = 0.0;
   for(int i = 0; i < StringLen(text); i++)
      code = MathMod(code * 131.0 + StringGetCharacter(text, i), 1000000007.0);
   return(code);
  }

// Notes the server (`server`, "" for the connected one) and the clock `offset` (0: none was
// given) this program just gave the library.
void K5NoteSettings(const string server, const int offset)
  {
   GlobalVariableSet(K5_SETTINGS_SERVER, K5TextCode(server == "" ? K5ServerName() : server));
   if(offset != 0)
      GlobalVariableSet(K5_SETTINGS_CLOCK, offset);
  }

// "" while the library still holds what K5NoteSettings noted for this program, else what another
// program changed.
string K5SettingsChanged(const string server, const int offset)
  {
   string changed = "";
   double code = K5TextCode(server == "" ? K5ServerName() : server);
   if(GlobalVariableCheck(K5_SETTINGS_SERVER) && GlobalVariableGet(K5_SETTINGS_SERVER) != code)
      changed = "the trading server";
   if(offset != 0 && GlobalVariableCheck(K5_SETTINGS_CLOCK) &&
      (int)GlobalVariableGet(K5_SETTINGS_CLOCK) != offset)
      changed += (changed == "" ? "" : " and ") + "the server clock";
   if(changed == "")
      return("");
   return("another chart set " + changed + " of the library, which has one for the whole " +
          "terminal: give every chart the same inputs");
  }

//+------------------------------------------------------------------+
//| The UTC moment of a book's time text, "2026-12-11T10:00:00Z"     |
//| (fractional seconds allowed), or 0 when the text is not one.     |
//+------------------------------------------------------------------+
datetime K5ParseBookTime(const string text)
  {
   if(StringLen(text) < 20 || StringGetCharacter(text, 4) != '-' || StringGetCharacter(text, 7) != '-' ||
      StringGetCharacter(text, 10) != 'T' || StringGetCharacter(text, 13) != ':' ||
      StringGetCharacter(text, 16) != ':' || StringGetCharacter(text, StringLen(text) - 1) != 'Z')
      return(0);
   int at[6] = {0, 5, 8, 11, 14, 17};
   int width[6] = {4, 2, 2, 2, 2, 2};
   int value[6];
   for(int f = 0; f < 6; f++)
     {
      value[f] = 0;
      for(int i = at[f]; i < at[f] + width[f]; i++)
        {
         ushort c = StringGetCharacter(text, i);
         if(c < '0' || c > '9')
            return(0);
         value[f] = value[f] * 10 + (c - '0');
        }
     }
   if(value[1] < 1 || value[1] > 12 || value[2] < 1 || value[2] > 31 || value[3] > 23 ||
      value[4] > 59 || value[5] > 59)
      return(0);
   MqlDateTime parts;
   parts.year = value[0];
   parts.mon = value[1];
   parts.day = value[2];
   parts.hour = value[3];
   parts.min = value[4];
   parts.sec = value[5];
   parts.day_of_week = 0;
   parts.day_of_year = 0;
   return(StructToTime(parts));
  }

//+------------------------------------------------------------------+
//| Midnight of the n-th Sunday (n >= 1) of a month, or of its last  |
//| Sunday for n = 0.                                                |
//+------------------------------------------------------------------+
datetime K5NthSunday(const int year, const int month, const int n)
  {
   MqlDateTime parts;
   parts.year = year;
   parts.mon = month;
   parts.day = 1;
   parts.hour = 0;
   parts.min = 0;
   parts.sec = 0;
   parts.day_of_week = 0;
   parts.day_of_year = 0;
   datetime first = StructToTime(parts);
   MqlDateTime known;
   TimeToStruct(first, known);
   datetime sunday = first + ((7 - known.day_of_week) % 7) * 86400;
   if(n >= 1)
      return(sunday + (n - 1) * 7 * 86400);
   // The last Sunday: the first one of the next month, a week back.
   if(month == 12)
      return(K5NthSunday(year + 1, 1, 1) - 7 * 86400);
   return(K5NthSunday(year, month + 1, 1) - 7 * 86400);
  }

//+------------------------------------------------------------------+
//| Whether `wall`, read as a wall-clock time in US Eastern time,    |
//| falls in daylight saving time. The skipped hour in spring and the|
//| repeated hour in autumn count as standard time, as the library   |
//| counts them. US rules since 1987.                                |
//+------------------------------------------------------------------+
bool K5EasternSummer(const datetime wall)
  {
   MqlDateTime parts;
   TimeToStruct(wall, parts);
   datetime begins, ends;
   if(parts.year >= 2007)
     {
      begins = K5NthSunday(parts.year, 3, 2);
      ends = K5NthSunday(parts.year, 11, 1);
     }
   else
     {
      begins = K5NthSunday(parts.year, 4, 1);
      ends = K5NthSunday(parts.year, 10, 0);
     }
   return(wall >= begins + 3 * 3600 && wall < ends + 1 * 3600);
  }

//+------------------------------------------------------------------+
//| The UTC moment the library asks the service for when it is given |
//| the bar time `barTime` after InitTimeZoneInfo(offset): 2 for a   |
//| UTC+2/+3 server, -5 for US Eastern (the values K5TimeZoneOffset  |
//| gives). Lets a program tell which bars a book's snapshot covers. |
//+------------------------------------------------------------------+
datetime K5BarTimeToUtc(const datetime barTime, const int offset)
  {
   int summer = (offset == 2 || offset == 3) ? 3 : -4;
   datetime summerUtc = barTime - summer * 3600;
   datetime winterUtc = barTime - (summer - 1) * 3600;
   if(K5EasternSummer(summerUtc) && K5EasternSummer(winterUtc))
      return(summerUtc);
   return(winterUtc);
  }

//+------------------------------------------------------------------+
//| The bar time (server clock) that K5BarTimeToUtc turns into `utc`;|
//| inside the hour a changeover skips, the winter reading.          |
//+------------------------------------------------------------------+
datetime K5UtcToBarTime(const datetime utc, const int offset)
  {
   int summer = (offset == 2 || offset == 3) ? 3 : -4;
   datetime asSummer = utc + summer * 3600;
   if(K5BarTimeToUtc(asSummer, offset) == utc)
      return(asSummer);
   return(utc + (summer - 1) * 3600);
  }

bool K5IsCapital(const ushort c)
  {
   return(c >= 'A' && c <= 'Z');
  }

//+------------------------------------------------------------------+
//| The service's name for a chart symbol. A name with "_" is kept.  |
//| A symbol that starts with six letters, or three, "/" and three,  |
//| not followed by a further letter is a currency pair, perhaps     |
//| with the broker's suffix: EURUSD, EURUSDm, EURUSD.pro, eurusd    |
//| and EUR/USD all become EUR_USD. Anything else is kept, and the   |
//| library puts "_" before its last three characters (US30USD       |
//| becomes US30_USD). Where that guess is wrong, pass the service's |
//| name ("XAU_USD") yourself.                                       |
//+------------------------------------------------------------------+
string K5Instrument(const string symbol)
  {
   if(StringFind(symbol, "_") >= 0)
      return(symbol);
   string name = symbol;
   if(StringLen(name) >= 7 && StringGetCharacter(name, 3) == '/')
      name = StringSubstr(name, 0, 3) + StringSubstr(name, 4);
   // A seventh capital makes a longer name (NATGASUSD), not a pair with a suffix.
   if(StringLen(name) < 6 || (StringLen(name) > 6 && K5IsCapital(StringGetCharacter(name, 6))))
      return(symbol);
   string pair = StringSubstr(name, 0, 6);
   StringToUpper(pair);
   for(int i = 0; i < 6; i++)
      if(!K5IsCapital(StringGetCharacter(pair, i)))
         return(symbol);
   return(StringSubstr(pair, 0, 3) + "_" + StringSubstr(pair, 3, 3));
  }

enum ENUM_K5_BOOK
  {
   K5_ORDER_BOOK,     // order book
   K5_POSITION_BOOK   // position book
  };

//+------------------------------------------------------------------+
//| One book, copied out of the library. Start() sends a request and |
//| returns at once; Poll(), on later events, collects the book when |
//| it has arrived. Request() does both and waits (scripts, experts).|
//| A book replaces the one held only once it has been read whole:   |
//| after a failure the object keeps its last good book and          |
//| LastError() says why. The library's handle is freed before       |
//| Poll() or Request() return; the destructor cancels a request     |
//| under way. Bucket i covers the prices from Price(i) to Price(i) +|
//| BucketWidth(); the buckets rise in price and their values are    |
//| percentages.                                                     |
//+------------------------------------------------------------------+
class CK5Book
  {
private:
   ENUM_K5_BOOK      m_kind;
   int               m_ticket;        // the request under way, else 0
   int               m_count;
   double            m_short[];
   double            m_long[];
   double            m_price[];
   double            m_bucketWidth;
   double            m_marketPrice;
   string            m_time;          // "" until a book has been read
   string            m_instrument;
   string            m_error;

   void              Setup(const ENUM_K5_BOOK kind);
   void              Free(const int refnum);
   bool              Fail(const string text);
   bool              Collect(const int refnum);

public:
                     CK5Book();
                     CK5Book(const ENUM_K5_BOOK kind);
                    ~CK5Book();
   // Which book the object fetches; changes only while no request is under way (so that arrays
   // of CK5Book, which MQL builds with the default constructor, can hold either kind).
   void              SetKind(const ENUM_K5_BOOK kind) { if(m_ticket <= 0) m_kind = kind; }
   // Sends the request for the book of `instrument` (the service's name, see K5Instrument) as
   // of the bar time `barTime` on the trading server's clock, 0 for the latest, and returns at
   // once. A request still under way is cancelled first. False when the library refused it
   // (LastError() says why).
   bool              Start(const string instrument, const datetime barTime);
   // True once no request is under way: the book has arrived (LastError() is "") or the request
   // failed (LastError() says why, the last good book stays). Never waits.
   bool              Poll();
   // Ends the request under way, if any; its book is dropped.
   void              Cancel();
   bool              IsBusy() const { return(m_ticket > 0); }
   // Start, then waits for the book (or until the program is stopped). True when it arrived.
   // Scripts and experts only: an indicator gets false and LastError() says why.
   bool              Request(const string instrument, const datetime barTime);

   ENUM_K5_BOOK      Kind() const { return(m_kind); }
   bool              HasBook() const { return(m_time != ""); }
   int               Count() const { return(m_count); }
   double            ShortPercent(const int i) const { return(m_short[i]); }
   double            LongPercent(const int i) const { return(m_long[i]); }
   double            Price(const int i) const { return(m_price[i]); }
   double            BucketWidth() const { return(m_bucketWidth); }
   double            MarketPrice() const { return(m_marketPrice); }
   string            BookTime() const { return(m_time); }
   // 100 * the sum of the long percentages over the sum of long and short: the share of long
   // orders (positions) in the whole book. EMPTY_VALUE without a book or when both sums are 0.
   double            LongShare() const;
   string            Instrument() const { return(m_instrument); }
   string            LastError() const { return(m_error); }
  };

CK5Book::CK5Book()
  {
   Setup(K5_ORDER_BOOK);
  }

CK5Book::CK5Book(const ENUM_K5_BOOK kind)
  {
   Setup(kind);
  }

void CK5Book::Setup(const ENUM_K5_BOOK kind)
  {
   m_kind = kind;
   m_ticket = 0;
   m_count = 0;
   m_bucketWidth = 0.0;
   m_marketPrice = 0.0;
   m_time = "";
   m_instrument = "";
   m_error = "";
  }

CK5Book::~CK5Book()
  {
   Cancel();
  }

double CK5Book::LongShare() const
  {
   if(!HasBook())
      return(EMPTY_VALUE);
   double longs = 0.0;
   double shorts = 0.0;
   for(int i = 0; i < m_count; i++)
     {
      longs += m_long[i];
      shorts += m_short[i];
     }
   if(longs + shorts <= 0.0)
      return(EMPTY_VALUE);
   return(100.0 * longs / (longs + shorts));
  }

bool CK5Book::Fail(const string text)
  {
   m_error = text;
   return(false);
  }

void CK5Book::Free(const int refnum)
  {
   string err = K5Buffer(K5_ERR_CAPACITY);
   if(m_kind == K5_ORDER_BOOK)
      OrderBook_Free(refnum, err);
   else
      PositionBook_Free(refnum, err);
  }

void CK5Book::Cancel()
  {
   if(m_ticket <= 0)
      return;
   string err = K5Buffer(K5_ERR_CAPACITY);
   if(m_kind == K5_ORDER_BOOK)
      OrderBook_Cancel(m_ticket, err);
   else
      PositionBook_Cancel(m_ticket, err);
   m_ticket = 0;
  }

bool CK5Book::Start(const string instrument, const datetime barTime)
  {
   Cancel();
   m_error = "";
   if(!K5DllsAllowed())
      return(Fail(K5DllsMessage()));
   string err = K5Buffer(K5_ERR_CAPACITY);
   int ticket = 0;
   if(m_kind == K5_ORDER_BOOK)
      ticket = OrderBook_Start(instrument, (int)barTime, err);
   else
      ticket = PositionBook_Start(instrument, (int)barTime, err);
   if(ticket <= 0)
      return(Fail(err == "" ? "the library refused the request for " + instrument : err));
   m_ticket = ticket;
   return(true);
  }

bool CK5Book::Poll()
  {
   if(m_ticket <= 0)
      return(true);
   string err = K5Buffer(K5_ERR_CAPACITY);
   int refnum = 0;
   if(m_kind == K5_ORDER_BOOK)
      refnum = OrderBook_Poll(m_ticket, err);
   else
      refnum = PositionBook_Poll(m_ticket, err);
   if(refnum == 0)
      return(false);
   // Either way the ticket has ended.
   m_ticket = 0;
   if(refnum < 0)
     {
      // -1 with an empty err: the service answered without a book.
      Fail(err == "" ? "the service sent no book" : err);
      return(true);
     }
   Collect(refnum);
   return(true);
  }

bool CK5Book::Request(const string instrument, const datetime barTime)
  {
   // An indicator runs on the terminal's interface thread, where Sleep does not pause.
   if(MQLInfoInteger(MQL_PROGRAM_TYPE) == PROGRAM_INDICATOR)
      return(Fail("Request waits for the network, which an indicator must not: use Start and Poll"));
   if(!Start(instrument, barTime))
      return(false);
   while(!Poll())
     {
      // Unlike OrderBook, this wait ends when the user stops the program.
      if(IsStopped())
        {
         Cancel();
         return(Fail("stopped before the book arrived"));
        }
      Sleep(20);
     }
   return(m_error == "");
  }

//+------------------------------------------------------------------+
//| Reads the stored book `refnum` whole into local arrays, takes it |
//| over only if every step succeeded, and frees the handle.         |
//+------------------------------------------------------------------+
bool CK5Book::Collect(const int refnum)
  {
   string err = K5Buffer(K5_ERR_CAPACITY);
   int n = -1;
   if(m_kind == K5_ORDER_BOOK)
      n = OrderBook_Sz(refnum, err);
   else
      n = PositionBook_Sz(refnum, err);
   if(n < 0 || err != "")
     {
      Free(refnum);
      return(Fail(err == "" ? "the library gave no size for book " + IntegerToString(refnum) : err));
     }

   double shorts[];
   double longs[];
   double prices[];
   if(ArrayResize(shorts, n) != n || ArrayResize(longs, n) != n || ArrayResize(prices, n) != n)
     {
      Free(refnum);
      return(Fail("no memory for " + IntegerToString(n) + " buckets"));
     }
   if(n > 0)
     {
      err = K5Buffer(K5_ERR_CAPACITY);
      if(m_kind == K5_ORDER_BOOK)
         OrderBook_BookData(refnum, shorts, longs, prices, n, err);
      else
         PositionBook_BookData(refnum, shorts, longs, prices, n, err);
      if(err != "")
        {
         Free(refnum);
         return(Fail(err));
        }
     }

   double width[1];
   double price[1];
   string time = K5Buffer(K5_TEXT_CAPACITY);
   string name = K5Buffer(K5_TEXT_CAPACITY);
   err = K5Buffer(K5_ERR_CAPACITY);
   // arrSz must be exactly 1.
   if(m_kind == K5_ORDER_BOOK)
      OrderBook_MetaData(refnum, width, price, 1, time, name, err);
   else
      PositionBook_MetaData(refnum, width, price, 1, time, name, err);
   Free(refnum);
   if(err != "")
      return(Fail(err));

   if(ArrayResize(m_short, n) != n || ArrayResize(m_long, n) != n || ArrayResize(m_price, n) != n)
      return(Fail("no memory for " + IntegerToString(n) + " buckets"));
   if(n > 0)
     {
      ArrayCopy(m_short, shorts);
      ArrayCopy(m_long, longs);
      ArrayCopy(m_price, prices);
     }
   m_count = n;
   m_bucketWidth = width[0];
   m_marketPrice = price[0];
   m_time = time;
   m_instrument = name;
   m_error = "";
   return(true);
  }

#endif
