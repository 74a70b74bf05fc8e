//+------------------------------------------------------------------+
//| k5-book-histogram                                                |
//| The order book and the position book of the chart's symbol as    |
//| horizontal bars at their prices, right of the last bar, beside   |
//| the price axis. One source for MetaTrader 4 and MetaTrader 5.    |
//+------------------------------------------------------------------+
// Each book is a column: the short percentage of a bucket grows to the left of the column's
// middle, the long percentage to the right, and a line marks the book's market price. An
// indicator runs on the terminal's interface thread, so it never waits for the network: a timer
// (and each tick) starts both requests when a refresh is due and collects the books on later
// events (CK5Book::Start and Poll). After a failure the last books stay on the chart, the status
// line says why, and the next try waits 1, 2, 4 ... minutes, at most the refresh period. Needs
// k5-mkview.dll and its token file in the Libraries folder and "Allow DLL imports" (see
// k5-mkview.mqh). One copy per chart.
// With "Show the change since the previous snapshot" each column shows instead how the book moved
// since the snapshot before the latest one: per bucket, the change of the long percentage in the
// upper half of the bucket's row and of the short percentage in the lower half, a rise to the
// right of the middle and a fall to the left. The previous snapshot is asked for once per new
// latest snapshot, after the latest has arrived and without waiting either.
#ifdef __MQL4__
#property strict
#endif
#property indicator_chart_window
#property indicator_buffers 0
#ifdef __MQL5__
#property indicator_plots 0
#endif
#property description "Order book and position book of the chart's symbol, read through k5-mkview.dll."
#property description "Short to the left of each column's middle, long to the right; a line marks the market price."
#property description "Or the change since the previous snapshot: rises to the right, falls to the left."

#include <k5-mkview.mqh>

// What change mode compares the latest snapshot with.
enum ENUM_K5H_COMPARE
  {
   K5H_PREVIOUS,    // the snapshot before it
   K5H_HOUR,        // 1 hour before
   K5H_FOUR_HOURS,  // 4 hours before
   K5H_DAY,         // 1 day before
   K5H_WEEK         // 1 week before
  };

input string               InpServer         = "";            // Trading server for the credentials ("" = the connected one)
input string               InpInstrument     = "";            // Service instrument, e.g. EUR_USD ("" = from the chart symbol)
input ENUM_K5_SERVER_CLOCK InpServerClock    = K5_CLOCK_AUTO; // Server clock
input int                  InpRefreshMinutes = 5;             // Minutes between requests
input int                  InpBuckets        = 20;            // Buckets shown above and below the market price
input int                  InpBarLength      = 12;            // Longest bar in chart bars (less if the chart has less room)
input bool                 InpOrderBook      = true;          // Show the order book
input bool                 InpPositionBook   = true;          // Show the position book
input bool                 InpShowChange     = false;         // Show the change since the previous snapshot
input ENUM_K5H_COMPARE     InpCompareTo      = K5H_PREVIOUS;  // Change mode: compare with
input bool                 InpShiftChart     = true;          // Make room right of the last bar (chart shift)
input color                InpLongColor      = clrSeaGreen;   // Long bars
input color                InpShortColor     = clrIndianRed;  // Short bars
input color                InpPriceColor     = clrGold;       // Market price line
input color                InpTextColor      = clrSilver;     // Titles and messages
input bool                 InpStore          = true;          // Keep snapshots in the store shared by all terminals
input int                  InpStoreMegabytes = K5_STORE_MEGABYTES; // Bound of the store on disk (MB)

#define K5H_FAMILY        "k5-book-histogram."   // every copy's objects start so
#define K5H_TIMER_SECONDS 1    // how often the state of the requests is looked at
#define K5H_REINIT_PAUSE  60   // seconds a re-initialised copy waits after the last request,
                               // unless the store answers (it holds the latest book that long)
#define K5H_GAP_BARS      1    // free bars before each column

CK5Book  g_orderBook(K5_ORDER_BOOK);
CK5Book  g_positionBook(K5_POSITION_BOOK);
string   g_instrument;
string   g_prefix;                // this copy's objects (K5CopyPrefix)
string   g_lastRequestVariable;   // terminal global variable: when this chart last requested
string   g_shiftVariable;         // terminal global variable: a copy on this chart switched the
                                  // shift on (a reloaded copy takes it over)
bool     g_initialised = false;   // K5Init succeeded since the last failed refresh
bool     g_busy = false;          // a refresh is under way
datetime g_due = 0;               // TimeGMT() from which the next refresh may start
int      g_failures = 0;          // failed refreshes in a row
bool     g_shiftSet = false;      // OnInit switched the chart shift on
datetime g_drawnBar = 0;
int      g_drawnLength = 0;
string   g_status = "";

//+------------------------------------------------------------------+
//| The change of a book between two snapshots, per bucket price, as |
//| drawn. Kept apart from the books so that the drawing stays when  |
//| a newer latest snapshot came but its previous one did not.       |
//+------------------------------------------------------------------+
class CK5HChange
  {
public:
   string            latestTime;      // "" until two snapshots were compared
   string            previousTime;
   string            instrument;
   double            width;           // the latest snapshot's
   double            market;          // the latest snapshot's
   int               count;
   double            price[];         // rising; a bucket of either snapshot
   double            longChange[];    // latest minus previous, percentage points
   double            shortChange[];
   double            longNow[];       // the latest snapshot's, percent (0 where it has none)
   double            shortNow[];

                     CK5HChange();
   void              Compare(const CK5Book &latest, const CK5Book &previous);
  };

// Change mode: the snapshot before each latest one, and the BookTime of the latest snapshot it
// precedes ("" before the first), so that it is asked for only when the latest one is new.
CK5Book    g_orderPrevious(K5_ORDER_BOOK);
CK5Book    g_positionPrevious(K5_POSITION_BOOK);
string     g_orderPreviousOf = "";
string     g_positionPreviousOf = "";
CK5HChange g_orderChange;
CK5HChange g_positionChange;
bool       g_previousPhase = false;   // the refresh under way waits for previous snapshots
bool       g_orderAsked = false;      // ... for the order book's
bool       g_positionAsked = false;   // ... for the position book's
string     g_previousFailure = "";    // why a previous snapshot could not even be asked for
int        g_offset = 0;              // K5TimeZoneOffset's value when K5Init last succeeded
string     g_clockNote = "";          // K5Init's last note (store, clock), logged when it changes
int        g_libraryOffset = 0;       // the clock given to the library, 0: none
string     g_conflict = "";           // another chart changed the library's settings

//+------------------------------------------------------------------+
int OnInit()
  {
   if(!K5DllsAllowed())
     {
      Alert(K5DllsMessage());
      return(INIT_FAILED);
     }
   if(InpRefreshMinutes < 1 || InpBuckets < 1 || InpBarLength < 1 || InpStoreMegabytes < 1)
     {
      Print("k5-book-histogram: minutes, buckets, bar length and store size must be at least 1");
      return(INIT_PARAMETERS_INCORRECT);
     }
   if(!InpOrderBook && !InpPositionBook)
     {
      Print("k5-book-histogram: neither book is switched on");
      return(INIT_PARAMETERS_INCORRECT);
     }
   g_instrument = (InpInstrument == "") ? K5Instrument(_Symbol) : InpInstrument;
   g_lastRequestVariable = "k5h." + IntegerToString(ChartID()) + "." + g_instrument;
   g_shiftVariable = "k5h." + IntegerToString(ChartID()) + ".shift";
   g_prefix = K5CopyPrefix(K5H_FAMILY);
   if(!EventSetTimer(K5H_TIMER_SECONDS))
     {
      Alert("k5-book-histogram: the terminal refused a timer (error ", GetLastError(),
            "), so the books would never be fetched: attach the indicator again");
      return(INIT_FAILED);
     }
   // The copy this one replaces may have switched the shift on: restoring it is then this one's.
   g_shiftSet = GlobalVariableCheck(g_shiftVariable);
   if(InpShiftChart && ChartGetInteger(0, CHART_SHIFT) == 0 &&
      ChartSetInteger(0, CHART_SHIFT, true))
     {
      g_shiftSet = true;
      GlobalVariableSet(g_shiftVariable, 1.0);
     }

   // A new timeframe, template or input reloads the indicator; a copy that requested the books
   // moments ago does not ask again at once, unless the store answers for them (then it draws
   // at once, without a request).
   g_due = TimeGMT();
   string storeFailure = "";
   if(InpStore)
      storeFailure = K5InitStore(InpStoreMegabytes);
   if(storeFailure != "")
      Print("k5-book-histogram: ", storeFailure);
   if((!InpStore || storeFailure != "") && GlobalVariableCheck(g_lastRequestVariable))
     {
      datetime last = (datetime)GlobalVariableGet(g_lastRequestVariable);
      if(last <= g_due && g_due - last < K5H_REINIT_PAUSE)
        {
         g_due = last + K5H_REINIT_PAUSE;
         ShowStatus("books again in " + IntegerToString((int)(g_due - TimeGMT())) + " s");
        }
     }
   return(INIT_SUCCEEDED);
  }

//+------------------------------------------------------------------+
void OnDeinit(const int reason)
  {
   EventKillTimer();
   g_orderBook.Cancel();
   g_positionBook.Cancel();
   g_orderPrevious.Cancel();
   g_positionPrevious.Cancel();
   // Only this copy's objects: in MetaTrader 5 the copy that replaces this one on a new
   // timeframe may already have drawn its own.
   if(g_prefix != "")
      ObjectsDeleteAll(0, g_prefix);
   // The shift stays for a reloaded copy (in either order of the two copies' events); only the
   // indicator's removal restores it.
   if(reason == REASON_REMOVE || reason == REASON_CHARTCLOSE)
     {
      if(g_shiftSet)
         ChartSetInteger(0, CHART_SHIFT, false);
      GlobalVariableDel(g_shiftVariable);
      GlobalVariableDel(g_lastRequestVariable);
     }
   g_shiftSet = false;
   ChartRedraw(0);
  }

//+------------------------------------------------------------------+
void OnTimer()
  {
   Advance();
  }

//+------------------------------------------------------------------+
//| Collects the books under way, or starts a refresh that is due.   |
//| From the timer and from OnCalculate, since a copy made by iCustom |
//| gets no timer events. Never waits.                               |
//+------------------------------------------------------------------+
void Advance()
  {
   if(g_busy)
     {
      CollectBooks();
      return;
     }
   datetime now = TimeGMT();
   if(now >= g_due)
      StartBooks(now);
  }

//+------------------------------------------------------------------+
int OnCalculate(const int rates_total,
                const int prev_calculated,
                const datetime &time[],
                const double &open[],
                const double &high[],
                const double &low[],
                const double &close[],
                const long &tick_volume[],
                const long &volume[],
                const int &spread[])
  {
   // A new bar moves the columns along, from the books already held.
   if(iTime(_Symbol, PERIOD_CURRENT, 0) != g_drawnBar)
      Draw();
   Advance();
   return(rates_total);
  }

//+------------------------------------------------------------------+
void OnChartEvent(const int id, const long &lparam, const double &dparam, const string &sparam)
  {
   // A chart resized or zoomed leaves a different room for the columns.
   if(id == CHARTEVENT_CHART_CHANGE && BarLength() != g_drawnLength)
      Draw();
  }

//+------------------------------------------------------------------+
//| Starts both requests; the timer collects them.                   |
//+------------------------------------------------------------------+
void StartBooks(const datetime now)
  {
   // Another chart with other inputs changed the library's server or clock: set ours again for
   // this request, and say so.
   if(g_initialised)
     {
      // The status line shows it, and so the log.
      string conflict = K5SettingsChanged(InpServer, g_libraryOffset);
      g_conflict = conflict;
      if(conflict != "")
         g_initialised = false;
     }
   // Initialising again after a failure picks up a new token file or server.
   if(!g_initialised)
     {
      // The latest books need no clock; the bar time of a past snapshot (change mode, the
      // tester's moment) does.
      string note = "";
      string failure = K5Init(InpServer, InpServerClock, InpShowChange || Testing(),
                              InpStore ? InpStoreMegabytes : 0, note);
      if(failure != "")
        {
         BackOff(failure);
         return;
        }
      if(note != "" && note != g_clockNote)
         Print("k5-book-histogram: ", note);
      g_clockNote = note;
      if(InpShowChange && !K5TimeZoneOffset(InpServerClock, g_offset, failure))
        {
         BackOff(failure);
         return;
        }
      g_libraryOffset = 0;
      string why = "";
      if(!K5TimeZoneOffset(InpServerClock, g_libraryOffset, why))
         g_libraryOffset = 0;
      K5NoteSettings(InpServer, g_libraryOffset);
      g_initialised = true;
     }
   GlobalVariableSet(g_lastRequestVariable, (double)now);
   // In the strategy tester the book of the tester's moment, not today's.
   datetime at = 0;
   if(Testing())
      at = TimeCurrent();
   if(InpOrderBook)
      g_orderBook.Start(g_instrument, at);
   if(InpPositionBook)
      g_positionBook.Start(g_instrument, at);
   g_busy = true;
   CollectBooks();
  }

//+------------------------------------------------------------------+
//| Whether the indicator runs in the strategy tester.               |
//+------------------------------------------------------------------+
bool Testing()
  {
   return(MQLInfoInteger(MQL_TESTER) != 0);
  }

//+------------------------------------------------------------------+
//| Once neither request is under way: draws, and schedules the next |
//| refresh, sooner after a failure.                                 |
//+------------------------------------------------------------------+
void CollectBooks()
  {
   if(g_previousPhase)
     {
      CollectPrevious();
      return;
     }
   bool done = true;
   if(InpOrderBook && !g_orderBook.Poll())
      done = false;
   if(InpPositionBook && !g_positionBook.Poll())
      done = false;
   if(!done)
      return;
   g_busy = false;

   string failure = "";
   if(InpOrderBook && g_orderBook.LastError() != "")
     {
      Print("k5-book-histogram: order book: ", g_orderBook.LastError());
      failure = "order book: " + K5Message(g_orderBook.LastError());
     }
   if(InpPositionBook && g_positionBook.LastError() != "")
     {
      Print("k5-book-histogram: position book: ", g_positionBook.LastError());
      if(failure != "")
         failure += "; ";
      failure += "position book: " + K5Message(g_positionBook.LastError());
     }
   if(InpShowChange && failure == "")
     {
      StartPrevious();
      return;
     }
   EndRefresh(failure);
  }

//+------------------------------------------------------------------+
//| Draws, and schedules the next refresh, sooner after a failure.   |
//+------------------------------------------------------------------+
void EndRefresh(const string failure)
  {
   string notes = Draw();
   if(failure != "")
     {
      BackOff(failure);
      return;
     }
   g_failures = 0;
   g_due = TimeGMT() + InpRefreshMinutes * 60;
   if(g_conflict != "")
      notes = (notes == "" ? "" : notes + "; ") + g_conflict;
   ShowStatus(notes);
  }

//+------------------------------------------------------------------+
//| Change mode, once the latest books are in: asks for the snapshot |
//| before each latest one that is new; the timer collects them.     |
//+------------------------------------------------------------------+
void StartPrevious()
  {
   g_previousFailure = "";
   g_orderAsked = false;
   g_positionAsked = false;
   if(InpOrderBook)
      g_orderAsked = AskPrevious(g_orderBook, g_orderPrevious, g_orderPreviousOf, "order book");
   if(InpPositionBook)
      g_positionAsked = AskPrevious(g_positionBook, g_positionPrevious, g_positionPreviousOf,
                                    "position book");
   g_busy = true;
   g_previousPhase = true;
   CollectPrevious();
  }

//+------------------------------------------------------------------+
//| Starts the request for the snapshot before `latest`'s unless the |
//| one held (`previous`, for the latest snapshot `of`) is it.       |
//| True when it asked; a failure to ask is the previous book's      |
//| LastError, or g_previousFailure.                                 |
//+------------------------------------------------------------------+
bool AskPrevious(const CK5Book &latest, CK5Book &previous, const string of, const string what)
  {
   if(!latest.HasBook() || latest.BookTime() == of)
      return(false);
   datetime utc = K5ParseBookTime(latest.BookTime());
   if(utc <= 0)
     {
      if(g_previousFailure != "")
         g_previousFailure += "; ";
      g_previousFailure += what + ": the time \"" + latest.BookTime() + "\" cannot be read";
      return(false);
     }
   // The service answers with the snapshot at or before the time asked for: one second before
   // the latest gives the one before it.
   previous.Start(g_instrument, K5UtcToBarTime(utc - CompareSeconds(), g_offset));
   return(true);
  }

//+------------------------------------------------------------------+
//| How far before the latest snapshot the one to compare with is.   |
//+------------------------------------------------------------------+
int CompareSeconds()
  {
   switch(InpCompareTo)
     {
      case K5H_HOUR:
         return(3600);
      case K5H_FOUR_HOURS:
         return(4 * 3600);
      case K5H_DAY:
         return(86400);
      case K5H_WEEK:
         return(7 * 86400);
      default:
         return(1);
     }
  }

//+------------------------------------------------------------------+
//| Once no previous snapshot is under way: compares each that       |
//| arrived with its latest one, then ends the refresh.              |
//+------------------------------------------------------------------+
void CollectPrevious()
  {
   bool done = true;
   if(g_orderAsked && !g_orderPrevious.Poll())
      done = false;
   if(g_positionAsked && !g_positionPrevious.Poll())
      done = false;
   if(!done)
      return;
   g_busy = false;
   g_previousPhase = false;

   string failure = g_previousFailure;
   string note = "";
   if(g_orderAsked)
      note = TakePrevious(g_orderBook, g_orderPrevious, g_orderPreviousOf, g_orderChange,
                          "order book");
   if(failure != "" && note != "")
      failure += "; ";
   failure += note;
   note = "";
   if(g_positionAsked)
      note = TakePrevious(g_positionBook, g_positionPrevious, g_positionPreviousOf,
                          g_positionChange, "position book");
   if(failure != "" && note != "")
      failure += "; ";
   failure += note;
   EndRefresh(failure);
  }

//+------------------------------------------------------------------+
//| The previous snapshot's request has ended: on success compares   |
//| it with `latest` into `change` and returns "", else returns the  |
//| failure (the last drawing stays).                                |
//+------------------------------------------------------------------+
string TakePrevious(const CK5Book &latest, const CK5Book &previous, string &of, CK5HChange &change,
                    const string what)
  {
   if(previous.LastError() != "")
     {
      Print("k5-book-histogram: previous ", what, ": ", previous.LastError());
      return("previous " + what + ": " + K5Message(previous.LastError()));
     }
   of = latest.BookTime();
   change.Compare(latest, previous);
   return("");
  }

//+------------------------------------------------------------------+
//| After a failure: try again in 1, 2, 4 ... minutes, at most the   |
//| refresh period, initialising again first.                        |
//+------------------------------------------------------------------+
void BackOff(const string failure)
  {
   g_initialised = false;
   g_failures++;
   int minutes = InpRefreshMinutes;
   if(g_failures <= 10)
      minutes = (int)MathMin(InpRefreshMinutes, MathPow(2, g_failures - 1));
   g_due = TimeGMT() + minutes * 60;
   ShowStatus(failure + " (again in " + IntegerToString(minutes) + " min)");
  }

//+------------------------------------------------------------------+
//| A line in the chart's corner, each new text also in the Experts  |
//| log; "" removes it.                                              |
//+------------------------------------------------------------------+
void ShowStatus(const string text)
  {
   string name = g_prefix + "status";
   if(text != g_status && text != "")
      Print("k5-book-histogram: ", text);
   g_status = text;
   if(text == "")
     {
      ObjectDelete(0, name);
      ChartRedraw(0);
      return;
     }
   if(ObjectFind(0, name) < 0)
     {
      ObjectCreate(0, name, OBJ_LABEL, 0, 0, 0);
      ObjectSetInteger(0, name, OBJPROP_CORNER, CORNER_LEFT_LOWER);
      ObjectSetInteger(0, name, OBJPROP_ANCHOR, ANCHOR_LEFT_LOWER);
      ObjectSetInteger(0, name, OBJPROP_XDISTANCE, 8);
      ObjectSetInteger(0, name, OBJPROP_YDISTANCE, 8);
      ObjectSetInteger(0, name, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, name, OBJPROP_HIDDEN, true);
     }
   // Labels show at most 63 characters; the whole text is in the log.
   ObjectSetString(0, name, OBJPROP_TEXT, StringSubstr("k5: " + text, 0, 63));
   ObjectSetString(0, name, OBJPROP_TOOLTIP, text);
   ObjectSetInteger(0, name, OBJPROP_COLOR, InpTextColor);
   ChartRedraw(0);
  }

//+------------------------------------------------------------------+
//| The columns shown side by side.                                  |
//+------------------------------------------------------------------+
int Columns()
  {
   return((InpOrderBook ? 1 : 0) + (InpPositionBook ? 1 : 0));
  }

//+------------------------------------------------------------------+
//| Bars for the longest bar: InpBarLength, or less so that the      |
//| columns fit into the room the chart shift leaves right of the    |
//| last bar (at least 2).                                           |
//+------------------------------------------------------------------+
int BarLength()
  {
   int room = 0;
   if(ChartGetInteger(0, CHART_SHIFT) != 0)
      room = (int)(ChartGetInteger(0, CHART_WIDTH_IN_BARS) * ChartGetDouble(0, CHART_SHIFT_SIZE) / 100.0);
   int columns = Columns();
   int fit = (room - columns * K5H_GAP_BARS) / (2 * columns);
   return((int)MathMax(2, MathMin(InpBarLength, fit)));
  }

//+------------------------------------------------------------------+
//| Draws the books held; returns what the chart cannot show ("" if  |
//| nothing).                                                        |
//+------------------------------------------------------------------+
string Draw()
  {
   g_drawnBar = iTime(_Symbol, PERIOD_CURRENT, 0);
   g_drawnLength = BarLength();
   ObjectsDeleteAll(0, g_prefix + "book.");
   string notes = "";
   datetime left = g_drawnBar + K5H_GAP_BARS * PeriodSeconds();
   if(InpOrderBook)
     {
      if(InpShowChange)
         notes = DrawChange(g_orderChange, "order", "Order book", "Orders", left);
      else
         notes = DrawBook(g_orderBook, "order", "Order book", "Orders", left);
      left += (2 * g_drawnLength + K5H_GAP_BARS) * PeriodSeconds();
     }
   if(InpPositionBook)
     {
      string note = "";
      if(InpShowChange)
         note = DrawChange(g_positionChange, "position", "Position book", "Positions", left);
      else
         note = DrawBook(g_positionBook, "position", "Position book", "Positions", left);
      if(notes != "" && note != "")
         notes += "; ";
      notes += note;
     }
   ChartRedraw(0);
   return(notes);
  }

//+------------------------------------------------------------------+
//| One book as a column starting at the time `left`. Returns why    |
//| nothing was drawn for a book that was read, else "".             |
//+------------------------------------------------------------------+
string DrawBook(const CK5Book &book, const string key, const string title, const string heading,
                const datetime left)
  {
   if(!book.HasBook())
      return("");
   string what = title + " of " + book.Instrument() + " at " + book.BookTime();
   double width = book.BucketWidth();
   double market = book.MarketPrice();
   if(book.Count() == 0 || width <= 0.0)
      return(what + " has no buckets");
   int seconds = PeriodSeconds();
   int length = g_drawnLength;
   datetime middle = left + length * seconds;
   datetime right = left + 2 * length * seconds;
   string prefix = g_prefix + "book." + key + ".";

   // The buckets whose middle lies within InpBuckets bucket widths of the market price, and the
   // largest percentage among them, which gets the full bar length.
   double reach = (InpBuckets + 0.5) * width;
   double largest = 0.0;
   double top = market;
   for(int i = 0; i < book.Count(); i++)
     {
      if(MathAbs(book.Price(i) + width / 2.0 - market) > reach)
         continue;
      largest = MathMax(largest, MathMax(book.ShortPercent(i), book.LongPercent(i)));
      top = MathMax(top, book.Price(i) + width);
     }
   if(largest <= 0.0)
      return(what + " has no bucket within " + IntegerToString(InpBuckets) + " buckets of " +
             DoubleToString(market, K5Decimals(market)));

   int digits = PriceDigits(market, width);
   for(int i = 0; i < book.Count(); i++)
     {
      if(MathAbs(book.Price(i) + width / 2.0 - market) > reach)
         continue;
      double low = book.Price(i);
      double high = low + width;
      int shortBars = BarCount(book.ShortPercent(i), largest, length);
      int longBars = BarCount(book.LongPercent(i), largest, length);
      // The lengths are whole bars: the tooltip has the values.
      string tip = Range(low, high, digits) + ": long " + DoubleToString(book.LongPercent(i), 2) +
                   "%, short " + DoubleToString(book.ShortPercent(i), 2) + "%";
      if(shortBars > 0)
         Rectangle(prefix + "s" + IntegerToString(i), middle - shortBars * seconds, low,
                   middle, high, InpShortColor, tip);
      if(longBars > 0)
         Rectangle(prefix + "l" + IntegerToString(i), middle, low,
                   middle + longBars * seconds, high, InpLongColor, tip);
     }

   // The time of day and its clock keep the title within its column; the tooltip has it all.
   PriceLineAndTitle(prefix, left, middle, right, market, top,
                     heading + " " + StringSubstr(ChartTime(book.BookTime()), 11, 5) + ClockMark(),
                     what);
   return("");
  }

//+------------------------------------------------------------------+
//| The change between two snapshots as a column starting at the    |
//| time `left`: per bucket the long change in the upper half of its |
//| row, the short change in the lower half, a rise right of the     |
//| middle, a fall left of it, headed `heading` and both times.       |
//| Returns why nothing was drawn for a pair that was compared, else |
//| "".                                                              |
//+------------------------------------------------------------------+
string DrawChange(const CK5HChange &change, const string key, const string title,
                  const string heading, const datetime left)
  {
   if(change.latestTime == "")
      return("");
   string what = title + " of " + change.instrument + " at " + change.latestTime +
                 ", change since " + change.previousTime;
   double width = change.width;
   double market = change.market;
   if(change.count == 0 || width <= 0.0)
      return(what + ": no buckets");
   int seconds = PeriodSeconds();
   int length = g_drawnLength;
   datetime middle = left + length * seconds;
   datetime right = left + 2 * length * seconds;
   string prefix = g_prefix + "book." + key + ".";

   // As for the percentages: the buckets within reach of the market price, and the largest
   // change among them, rise or fall, which gets the full bar length.
   double reach = (InpBuckets + 0.5) * width;
   double largest = 0.0;
   double top = market;
   int inReach = 0;
   for(int i = 0; i < change.count; i++)
     {
      if(MathAbs(change.price[i] + width / 2.0 - market) > reach)
         continue;
      inReach++;
      largest = MathMax(largest, MathMax(MathAbs(change.shortChange[i]),
                                         MathAbs(change.longChange[i])));
      top = MathMax(top, change.price[i] + width);
     }
   if(inReach == 0)
      return(what + ": no bucket within " + IntegerToString(InpBuckets) + " buckets of " +
             DoubleToString(market, K5Decimals(market)));

   // When nothing moved, the line and the title alone say so.
   int digits = PriceDigits(market, width);
   for(int i = 0; i < change.count && largest > 0.0; i++)
     {
      if(MathAbs(change.price[i] + width / 2.0 - market) > reach)
         continue;
      double low = change.price[i];
      double half = low + width / 2.0;
      // Before and after, as the bars show only the difference.
      string tip = Range(low, low + width, digits) + ": long " +
                   DoubleToString(change.longNow[i], 2) + "% (was " +
                   DoubleToString(change.longNow[i] - change.longChange[i], 2) + "%), short " +
                   DoubleToString(change.shortNow[i], 2) + "% (was " +
                   DoubleToString(change.shortNow[i] - change.shortChange[i], 2) + "%)";
      ChangeBar(prefix + "l" + IntegerToString(i), change.longChange[i], largest, length, middle,
                half, low + width, InpLongColor, tip);
      ChangeBar(prefix + "s" + IntegerToString(i), change.shortChange[i], largest, length, middle,
                low, half, InpShortColor, tip);
     }

   // Two times make a longer title than one: the times of day, and the previous one's date only
   // when it falls on another day, keep it within its column; the tooltip has it all.
   string latest = ChartTime(change.latestTime);
   string previous = ChartTime(change.previousTime);
   string since = (StringSubstr(previous, 0, 10) == StringSubstr(latest, 0, 10))
                  ? StringSubstr(previous, 11, 5) : ShortTime(previous);
   PriceLineAndTitle(prefix, left, middle, right, market, top,
                     heading + " " + StringSubstr(latest, 11, 5) + " vs " + since + ClockMark(),
                     what);
   return("");
  }

//+------------------------------------------------------------------+
//| One bar of a change from `middle`: to the right for a rise, to   |
//| the left for a fall, none for no change.                         |
//+------------------------------------------------------------------+
void ChangeBar(const string name, const double change, const double largest, const int length,
               const datetime middle, const double low, const double high, const color fill,
               const string tip)
  {
   int bars = BarCount(MathAbs(change), largest, length);
   if(bars == 0)
      return;
   int seconds = PeriodSeconds();
   if(change > 0.0)
      Rectangle(name, middle, low, middle + bars * seconds, high, fill, tip);
   else
      Rectangle(name, middle - bars * seconds, low, middle, high, fill, tip);
  }

//+------------------------------------------------------------------+
//| The decimals of a book's prices: as many as its market price or  |
//| bucket width needs.                                              |
//+------------------------------------------------------------------+
int PriceDigits(const double market, const double width)
  {
   return((int)MathMax(K5Decimals(market), K5Decimals(width)));
  }

//+------------------------------------------------------------------+
//| "1.1020 - 1.1025".                                               |
//+------------------------------------------------------------------+
string Range(const double low, const double high, const int digits)
  {
   return(DoubleToString(low, digits) + " - " + DoubleToString(high, digits));
  }

//+------------------------------------------------------------------+
//| A book's time text on the chart's clock (the server's), as the   |
//| axis shows it, when the library was given the clock; else as it  |
//| came, in UTC. ClockMark() says which.                            |
//+------------------------------------------------------------------+
string ChartTime(const string bookTime)
  {
   datetime utc = K5ParseBookTime(bookTime);
   if(utc == 0 || g_libraryOffset == 0)
      return(bookTime);
   MqlDateTime parts;
   TimeToStruct(K5UtcToBarTime(utc, g_libraryOffset), parts);
   return(StringFormat("%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.mon, parts.day,
                       parts.hour, parts.min, parts.sec));
  }

string ClockMark()
  {
   return(g_libraryOffset == 0 ? " UTC" : " server");
  }

//+------------------------------------------------------------------+
//| "2026-12-11T10:00:00Z" as "12-11 10:00".                         |
//+------------------------------------------------------------------+
string ShortTime(const string time)
  {
   return(StringSubstr(time, 5, 5) + " " + StringSubstr(time, 11, 5));
  }

//+------------------------------------------------------------------+
//| A column's market price line from `left` to `right` and its      |
//| title above `top` at `middle`.                                   |
//+------------------------------------------------------------------+
void PriceLineAndTitle(const string prefix, const datetime left, const datetime middle,
                       const datetime right, const double market, const double top,
                       const string text, const string tooltip)
  {
   string line = prefix + "price";
   if(ObjectCreate(0, line, OBJ_TREND, 0, left, market, right, market))
     {
      ObjectSetInteger(0, line, OBJPROP_COLOR, InpPriceColor);
      ObjectSetInteger(0, line, OBJPROP_WIDTH, 2);
      ObjectSetInteger(0, line, OBJPROP_RAY_RIGHT, false);
      ObjectSetInteger(0, line, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, line, OBJPROP_HIDDEN, true);
     }
   string label = prefix + "title";
   if(ObjectCreate(0, label, OBJ_TEXT, 0, middle, top))
     {
      ObjectSetString(0, label, OBJPROP_TEXT, text);
      ObjectSetString(0, label, OBJPROP_TOOLTIP, tooltip);
      ObjectSetInteger(0, label, OBJPROP_ANCHOR, ANCHOR_LOWER);
      ObjectSetInteger(0, label, OBJPROP_COLOR, InpTextColor);
      ObjectSetInteger(0, label, OBJPROP_FONTSIZE, 8);
      ObjectSetInteger(0, label, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, label, OBJPROP_HIDDEN, true);
     }
  }

//+------------------------------------------------------------------+
//| Bars for `percent` when `largest` gets `length`; at least one    |
//| for any share above zero.                                        |
//+------------------------------------------------------------------+
int BarCount(const double percent, const double largest, const int length)
  {
   if(percent <= 0.0)
      return(0);
   int bars = (int)MathRound(percent / largest * length);
   return(bars < 1 ? 1 : bars);
  }

CK5HChange::CK5HChange()
  {
   latestTime = "";
   previousTime = "";
   instrument = "";
   width = 0.0;
   market = 0.0;
   count = 0;
  }

//+------------------------------------------------------------------+
//| Takes the buckets of both snapshots, matched by price; a bucket  |
//| missing from one counts as 0 there.                              |
//+------------------------------------------------------------------+
void CK5HChange::Compare(const CK5Book &latest, const CK5Book &previous)
  {
   int n = latest.Count();
   int m = previous.Count();
   ArrayResize(price, n + m);
   ArrayResize(longChange, n + m);
   ArrayResize(shortChange, n + m);
   ArrayResize(longNow, n + m);
   ArrayResize(shortNow, n + m);
   // Both rise in price; prices closer than a hundredth of a bucket are the same bucket.
   double tolerance = latest.BucketWidth() / 100.0;
   int i = 0;
   int j = 0;
   int k = 0;
   while(i < n || j < m)
     {
      bool fromLatest = (j >= m) || (i < n && latest.Price(i) <= previous.Price(j) + tolerance);
      bool fromPrevious = (i >= n) || (j < m && previous.Price(j) <= latest.Price(i) + tolerance);
      price[k] = fromLatest ? latest.Price(i) : previous.Price(j);
      longChange[k] = 0.0;
      shortChange[k] = 0.0;
      longNow[k] = 0.0;
      shortNow[k] = 0.0;
      if(fromLatest)
        {
         longNow[k] = latest.LongPercent(i);
         shortNow[k] = latest.ShortPercent(i);
         longChange[k] += latest.LongPercent(i);
         shortChange[k] += latest.ShortPercent(i);
         i++;
        }
      if(fromPrevious)
        {
         longChange[k] -= previous.LongPercent(j);
         shortChange[k] -= previous.ShortPercent(j);
         j++;
        }
      k++;
     }
   count = k;
   latestTime = latest.BookTime();
   previousTime = previous.BookTime();
   instrument = latest.Instrument();
   width = latest.BucketWidth();
   market = latest.MarketPrice();
  }

//+------------------------------------------------------------------+
void Rectangle(const string name, const datetime t1, const double p1, const datetime t2,
               const double p2, const color fill, const string tip)
  {
   if(!ObjectCreate(0, name, OBJ_RECTANGLE, 0, t1, p1, t2, p2))
      return;
   ObjectSetInteger(0, name, OBJPROP_COLOR, fill);
   ObjectSetString(0, name, OBJPROP_TOOLTIP, tip);
#ifdef __MQL5__
   ObjectSetInteger(0, name, OBJPROP_FILL, true);
#endif
   // In the background a rectangle is drawn behind the candles (and filled, in MetaTrader 4).
   ObjectSetInteger(0, name, OBJPROP_BACK, true);
   ObjectSetInteger(0, name, OBJPROP_SELECTABLE, false);
   ObjectSetInteger(0, name, OBJPROP_HIDDEN, true);
  }
//+------------------------------------------------------------------+
