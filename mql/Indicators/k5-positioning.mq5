//+------------------------------------------------------------------+
//| k5-positioning                                                   |
//| The long share of the position book, and optionally of the order |
//| book, bar by bar in a window below the chart. One source for     |
//| MetaTrader 4 and MetaTrader 5.                                   |
//+------------------------------------------------------------------+
// A bar's value is the long share of the book the service held at the bar's opening time: the sum
// of the long percentages over the sum of long and short, in percent. The service keeps a
// snapshot every 20 minutes, so on short timeframes many bars share one snapshot. An indicator
// runs on the terminal's interface thread, so it never waits for the network: a fast timer, and
// every tick, keeps up to four requests under way (CK5Book::Start and Poll) and fills the history
// newest bar first. An expert can read the values through iCustom (buffer 0 the position book,
// 1 the order book, EMPTY_VALUE where there is none yet): such a copy gets no timer events, so its
// ticks alone move it on.
// A reply covers every bar from its snapshot's time to the time asked; older snapshots never
// change and are fetched once. Bar 0 shows the latest book (asked for without a time, so it is
// current on any timeframe), fetched again every refresh period. After a failure the
// values stay, the window says why, and the next try waits 1, 2, 4 ... minutes, at most the
// refresh period. Needs k5-mkview.dll and its token file in the Libraries folder and "Allow DLL
// imports" (see k5-mkview.mqh).
#ifdef __MQL4__
#property strict
#endif
#property indicator_separate_window
#property indicator_buffers 2
#ifdef __MQL5__
#property indicator_plots 2
#endif
#property indicator_minimum 0
#property indicator_maximum 100
#property description "Long share of the position book (and the order book) at each bar, read through k5-mkview.dll."
#property description "100 = everyone long, 0 = everyone short."

#include <k5-mkview.mqh>

input string               InpServer         = "";              // Trading server for the credentials ("" = the connected one)
input string               InpInstrument     = "";              // Service instrument, e.g. EUR_USD ("" = from the chart symbol)
input ENUM_K5_SERVER_CLOCK InpServerClock    = K5_CLOCK_AUTO;   // Server clock
input int                  InpRefreshMinutes = 5;               // Minutes between requests for the newest snapshot
input int                  InpDepth          = 500;             // Bars to fill, newest first
input bool                 InpPositionBook   = true;            // Show the position book
input bool                 InpOrderBook      = false;           // Show the order book
input double               InpLevel1         = 60.0;            // Level 1 (0 = none)
input double               InpLevel2         = 40.0;            // Level 2 (0 = none)
input double               InpLevel3         = 80.0;            // Level 3 (0 = none)
input double               InpLevel4         = 20.0;            // Level 4 (0 = none)
input color                InpPositionColor  = clrDodgerBlue;   // Position book line
input color                InpOrderColor     = clrOrange;       // Order book line
input color                InpLevelColor     = clrDimGray;      // Levels
input color                InpTextColor      = clrSilver;       // Messages
input bool                 InpStore          = true;            // Keep snapshots in the store shared by all terminals
input int                  InpStoreMegabytes = K5_STORE_MEGABYTES; // Bound of the store on disk (MB)

#define K5P_FAMILY            "k5-positioning."   // every copy's objects start so
#define K5P_TIMER_MS          100    // often enough to load 500 snapshots in seconds
#define K5P_MAX_REQUESTS      4      // under way at once, both books together
#define K5P_SNAPSHOT_SECONDS  1200   // the service's snapshot period

//+------------------------------------------------------------------+
//| The snapshots of one book that replies brought: each with its    |
//| time, the latest moment a reply showed it still held, and its    |
//| long share. Newest first.                                        |
//+------------------------------------------------------------------+
class CK5Series
  {
private:
   int               m_count;
   datetime          m_snapshot[];   // UTC
   datetime          m_until[];      // UTC
   double            m_value[];

public:
   ENUM_K5_BOOK      kind;
   bool              shown;
   bool              stale;          // the latest book is due to be fetched again
   datetime          refreshDue;     // TimeGMT() from which it is, 0 until it has a reply
   double            latest;         // bar 0's value: the latest book's long share
   datetime          latestTime;     // its snapshot (UTC), 0 until a reply brought one

                     CK5Series();
   int               Count() const { return(m_count); }
   // The snapshot covering the UTC moment `utc`, or -1. `from` is where to start looking; calls
   // for moments in falling order may pass the same variable and look at each snapshot once.
   int               Covering(const datetime utc, int &from) const;
   double            Value(const int i) const { return(m_value[i]); }
   // A reply to a request asked at `asked` brought `snapshot` with the long share `value`.
   void              Add(const datetime snapshot, const datetime asked, const double value);
  };

CK5Series::CK5Series()
  {
   m_count = 0;
   kind = K5_POSITION_BOOK;
   shown = false;
   stale = false;
   refreshDue = 0;
   latest = EMPTY_VALUE;
   latestTime = 0;
  }

int CK5Series::Covering(const datetime utc, int &from) const
  {
   while(from < m_count && m_snapshot[from] > utc)
      from++;
   if(from < m_count && m_until[from] >= utc)
      return(from);
   return(-1);
  }

void CK5Series::Add(const datetime snapshot, const datetime asked, const double value)
  {
   int at = 0;
   while(at < m_count && m_snapshot[at] > snapshot)
      at++;
   if(at < m_count && m_snapshot[at] == snapshot)
     {
      if(asked > m_until[at])
         m_until[at] = asked;
      m_value[at] = value;
      return;
     }
   m_count++;
   ArrayResize(m_snapshot, m_count, 64);
   ArrayResize(m_until, m_count, 64);
   ArrayResize(m_value, m_count, 64);
   for(int i = m_count - 1; i > at; i--)
     {
      m_snapshot[i] = m_snapshot[i - 1];
      m_until[i] = m_until[i - 1];
      m_value[i] = m_value[i - 1];
     }
   m_snapshot[at] = snapshot;
   m_until[at] = asked;
   m_value[at] = value;
  }

double    g_positionBuffer[];
double    g_orderBuffer[];
CK5Series g_position;
CK5Series g_order;
CK5Book   g_slots[K5P_MAX_REQUESTS];
datetime  g_slotAsked[K5P_MAX_REQUESTS];   // the UTC moment each request asks for, 0: the latest
int       g_slotRound[K5P_MAX_REQUESTS];   // g_round when it was started
string    g_instrument;
int       g_offset = 0;                    // what InitTimeZoneInfo was given
bool      g_offsetKnown = false;           // g_offset holds a clock the library was given
bool      g_initialised = false;           // K5Init succeeded since the last failure
datetime  g_due = 0;                       // TimeGMT() from which requests may start
int       g_failures = 0;                  // failed rounds in a row
int       g_round = 0;                     // back-offs so far
datetime  g_barUtc[];                      // the UTC moment of each bar in reach, newest first
int       g_bars = 0;                      // bars in reach
datetime  g_newestBar = 0;                 // bar 0's time when g_barUtc was made
string    g_status = "";
string    g_prefix;                        // this copy's objects (K5CopyPrefix)
string    g_conflict = "";                 // another chart changed the library's settings

//+------------------------------------------------------------------+
int OnInit()
  {
   if(!K5DllsAllowed())
     {
      Alert(K5DllsMessage());
      return(INIT_FAILED);
     }
   if(InpRefreshMinutes < 1 || InpDepth < 1 || InpStoreMegabytes < 1)
     {
      Print("k5-positioning: minutes, depth and store size must be at least 1");
      return(INIT_PARAMETERS_INCORRECT);
     }
   if(!InpPositionBook && !InpOrderBook)
     {
      Print("k5-positioning: neither book is switched on");
      return(INIT_PARAMETERS_INCORRECT);
     }
   g_instrument = (InpInstrument == "") ? K5Instrument(_Symbol) : InpInstrument;
   g_prefix = K5CopyPrefix(K5P_FAMILY);
   g_position.kind = K5_POSITION_BOOK;
   g_position.shown = InpPositionBook;
   g_order.kind = K5_ORDER_BOOK;
   g_order.shown = InpOrderBook;

   SetIndexBuffer(0, g_positionBuffer, INDICATOR_DATA);
   SetIndexBuffer(1, g_orderBuffer, INDICATOR_DATA);
   // Index 0 is the newest bar in both dialects, as for iTime.
   ArraySetAsSeries(g_positionBuffer, true);
   ArraySetAsSeries(g_orderBuffer, true);
   SetPlot(0, InpPositionBook, "Position book long %", InpPositionColor);
   SetPlot(1, InpOrderBook, "Order book long %", InpOrderColor);
   IndicatorSetString(INDICATOR_SHORTNAME, "k5 positioning " + g_instrument);
   IndicatorSetInteger(INDICATOR_DIGITS, 1);
   IndicatorSetDouble(INDICATOR_MINIMUM, 0.0);
   IndicatorSetDouble(INDICATOR_MAXIMUM, 100.0);
   double levels[4];
   levels[0] = InpLevel1;
   levels[1] = InpLevel2;
   levels[2] = InpLevel3;
   levels[3] = InpLevel4;
   int count = 0;
   for(int i = 0; i < 4; i++)
     {
      if(levels[i] == 0.0)
         continue;
      IndicatorSetDouble(INDICATOR_LEVELVALUE, count, levels[i]);
      IndicatorSetInteger(INDICATOR_LEVELCOLOR, count, InpLevelColor);
      IndicatorSetInteger(INDICATOR_LEVELSTYLE, count, STYLE_DOT);
      count++;
     }
   IndicatorSetInteger(INDICATOR_LEVELS, count);

   if(!EventSetMillisecondTimer(K5P_TIMER_MS))
     {
      Alert("k5-positioning: the terminal refused a timer (error ", GetLastError(),
            "), so the books would never be fetched: attach the indicator again");
      return(INIT_FAILED);
     }
   g_due = TimeGMT();
   return(INIT_SUCCEEDED);
  }

//+------------------------------------------------------------------+
void OnDeinit(const int reason)
  {
   EventKillTimer();
   for(int k = 0; k < K5P_MAX_REQUESTS; k++)
      g_slots[k].Cancel();
   if(g_prefix != "")
      ObjectsDeleteAll(0, g_prefix);
   ChartRedraw(0);
  }

//+------------------------------------------------------------------+
void OnTimer()
  {
   Advance();
  }

//+------------------------------------------------------------------+
//| Collects replies, paints, and starts requests that are due. From |
//| the timer and from OnCalculate: a copy made by iCustom (an       |
//| expert reading the buffers) gets no timer events, only ticks.    |
//| Never waits.                                                     |
//+------------------------------------------------------------------+
void Advance()
  {
   bool changed = CollectReplies();
   if(Reach())
      changed = true;
   if(changed)
      Paint();
   if(TimeGMT() < g_due)
      return;
   // Another chart with other inputs changed the library's server or clock: ours again before
   // the next request, and the status says so.
   if(g_initialised)
     {
      g_conflict = K5SettingsChanged(InpServer, g_offset);
      if(g_conflict != "")
        {
         ShowStatus(g_conflict);
         g_initialised = false;
        }
     }
   // Initialising again after a failure picks up a new token file or server.
   if(!g_initialised)
     {
      string why = "";
      int offset = 0;
      if(!K5TimeZoneOffset(InpServerClock, offset, why))
        {
         BackOff(why);
         return;
        }
      // With the store, a reloaded copy refills its history without a request.
      string note = "";
      string failure = K5Init(InpServer, InpServerClock, true, InpStore ? InpStoreMegabytes : 0,
                              note);
      if(failure != "")
        {
         BackOff(failure);
         return;
        }
      if(note != "")
         Print("k5-positioning: ", note);
      if(offset != g_offset)
         g_newestBar = 0;
      g_offset = offset;
      g_offsetKnown = true;
      K5NoteSettings(InpServer, g_offset);
      g_initialised = true;
      if(Reach())
         Paint();
     }
   MarkStale(g_position);
   MarkStale(g_order);
   StartRequests();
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
   // New bars (or the first call): every cell is written again from the snapshots held.
   if(prev_calculated == 0 || prev_calculated != rates_total)
      Paint();
   Advance();
   return(rates_total);
  }

//+------------------------------------------------------------------+
//| The plot of one book: a line, or nothing and no data-window row. |
//+------------------------------------------------------------------+
void SetPlot(const int index, const bool shown, const string label, const color colour)
  {
#ifdef __MQL5__
   PlotIndexSetInteger(index, PLOT_DRAW_TYPE, shown ? DRAW_LINE : DRAW_NONE);
   PlotIndexSetInteger(index, PLOT_LINE_STYLE, STYLE_SOLID);
   PlotIndexSetInteger(index, PLOT_LINE_WIDTH, 2);
   PlotIndexSetInteger(index, PLOT_LINE_COLOR, colour);
   PlotIndexSetInteger(index, PLOT_SHOW_DATA, shown);
   PlotIndexSetString(index, PLOT_LABEL, label);
   PlotIndexSetDouble(index, PLOT_EMPTY_VALUE, EMPTY_VALUE);
#else
   SetIndexStyle(index, shown ? DRAW_LINE : DRAW_NONE, STYLE_SOLID, 2, colour);
   // NULL keeps a hidden line out of the data window.
   if(shown)
      SetIndexLabel(index, label);
   else
      SetIndexLabel(index, NULL);
   SetIndexEmptyValue(index, EMPTY_VALUE);
#endif
  }

//+------------------------------------------------------------------+
//| Brings the UTC moments of the bars in reach up to date after a   |
//| new bar or a change of the server clock. True if they changed.   |
//+------------------------------------------------------------------+
bool Reach()
  {
   // Also during a back-off: the bars move on, and the values must move with them.
   if(!g_offsetKnown)
      return(false);
   int bars = (int)MathMin(InpDepth, iBars(_Symbol, PERIOD_CURRENT));
   datetime newest = iTime(_Symbol, PERIOD_CURRENT, 0);
   if(bars == g_bars && newest == g_newestBar)
      return(false);
   if(ArrayResize(g_barUtc, bars) != bars)
      return(false);
   for(int s = 0; s < bars; s++)
      g_barUtc[s] = K5BarTimeToUtc(iTime(_Symbol, PERIOD_CURRENT, s), g_offset);
   g_bars = bars;
   g_newestBar = newest;
   return(true);
  }

//+------------------------------------------------------------------+
//| Once its refresh is due, the latest book counts as missing until |
//| a new reply arrives; bar 0's value stays meanwhile.              |
//+------------------------------------------------------------------+
void MarkStale(CK5Series &series)
  {
   if(series.shown && series.refreshDue != 0 && TimeGMT() >= series.refreshDue)
     {
      series.stale = true;
      series.refreshDue = 0;
     }
  }

//+------------------------------------------------------------------+
//| The newest bar of `series` that no reply covers and no request   |
//| under way is expected to cover, or -1.                           |
//+------------------------------------------------------------------+
int NextBar(const CK5Series &series)
  {
   int from = 0;
   for(int s = 0; s < g_bars; s++)
     {
      // Bar 0 shows the latest book, asked for without a time, again every refresh period.
      if(s == 0)
        {
         if((series.latestTime == 0 || series.stale) && !LatestUnderWay(series.kind))
            return(0);
         continue;
        }
      datetime utc = g_barUtc[s];
      int covering = series.Covering(utc, from);
      if(covering >= 0)
         continue;
      // A request asked at `asked` gets the snapshot on the grid at or before it, which then
      // covers every moment from that grid point to `asked`.
      bool expected = false;
      for(int k = 0; k < K5P_MAX_REQUESTS && !expected; k++)
        {
         if(!g_slots[k].IsBusy() || g_slots[k].Kind() != series.kind || g_slotAsked[k] == 0)
            continue;
         datetime asked = g_slotAsked[k];
         expected = (utc <= asked && utc >= asked - asked % K5P_SNAPSHOT_SECONDS);
        }
      if(!expected)
         return(s);
     }
   return(-1);
  }

//+------------------------------------------------------------------+
//| Whether a request for the latest book of `kind` is under way.    |
//+------------------------------------------------------------------+
bool LatestUnderWay(const ENUM_K5_BOOK kind)
  {
   for(int k = 0; k < K5P_MAX_REQUESTS; k++)
      if(g_slots[k].IsBusy() && g_slots[k].Kind() == kind && g_slotAsked[k] == 0)
         return(true);
   return(false);
  }

//+------------------------------------------------------------------+
//| Starts requests, the newest missing bar of either book first,    |
//| while fewer than K5P_MAX_REQUESTS are under way.                 |
//+------------------------------------------------------------------+
void StartRequests()
  {
   while(true)
     {
      int slot = -1;
      for(int k = K5P_MAX_REQUESTS - 1; k >= 0; k--)
         if(!g_slots[k].IsBusy())
            slot = k;
      if(slot < 0)
         return;
      int positionBar = g_position.shown ? NextBar(g_position) : -1;
      int orderBar = g_order.shown ? NextBar(g_order) : -1;
      if(positionBar < 0 && orderBar < 0)
         return;
      bool position = positionBar >= 0 && (orderBar < 0 || positionBar <= orderBar);
      int s = position ? positionBar : orderBar;
      g_slots[slot].SetKind(position ? K5_POSITION_BOOK : K5_ORDER_BOOK);
      // 0 asks for the latest book.
      datetime barTime = 0;
      datetime asked = 0;
      if(s > 0)
        {
         barTime = iTime(_Symbol, PERIOD_CURRENT, s);
         asked = g_barUtc[s];
        }
      if(!g_slots[slot].Start(g_instrument, barTime))
        {
         string what = position ? "position book: " : "order book: ";
         Print("k5-positioning: ", what, g_slots[slot].LastError());
         BackOff(what + K5Message(g_slots[slot].LastError()));
         return;
        }
      g_slotAsked[slot] = asked;
      g_slotRound[slot] = g_round;
     }
  }

//+------------------------------------------------------------------+
//| Collects the replies that have arrived. True if a value changed. |
//+------------------------------------------------------------------+
bool CollectReplies()
  {
   bool changed = false;
   for(int k = 0; k < K5P_MAX_REQUESTS; k++)
     {
      if(!g_slots[k].IsBusy() || !g_slots[k].Poll())
         continue;
      bool position = g_slots[k].Kind() == K5_POSITION_BOOK;
      string what = position ? "position book: " : "order book: ";
      // A request started before the last back-off has already been counted.
      bool current = g_slotRound[k] == g_round;
      string error = g_slots[k].LastError();
      datetime asked = g_slotAsked[k];
      datetime snapshot = 0;
      if(error == "")
        {
         snapshot = K5ParseBookTime(g_slots[k].BookTime());
         if(snapshot == 0 || (asked != 0 && snapshot > asked))
            error = "the book's time \"" + g_slots[k].BookTime() + "\" is not a time at or before " +
                    TimeToString(asked, TIME_DATE | TIME_SECONDS) + " UTC";
        }
      // The service refused this very bar (no snapshot that old, say) while it answers for the
      // latest: the bar stays empty and the history moves on. Anything else (transport, 5xx,
      // credentials) backs off.
      bool latestKnown = position ? g_position.latestTime != 0 : g_order.latestTime != 0;
      if(error != "" && asked != 0 && latestKnown && K5Refused(error))
        {
         Print("k5-positioning: ", what, "no snapshot for ",
               TimeToString(asked, TIME_DATE | TIME_MINUTES), " UTC, left empty: ",
               K5Message(error));
         if(position)
            g_position.Add(asked, asked, EMPTY_VALUE);
         else
            g_order.Add(asked, asked, EMPTY_VALUE);
         changed = true;
         continue;
        }
      if(error != "")
        {
         Print("k5-positioning: ", what, error);
         if(current)
            BackOff(what + K5Message(error));
         continue;
        }
      if(position)
         Store(g_position, snapshot, asked, g_slots[k].LongShare());
      else
         Store(g_order, snapshot, asked, g_slots[k].LongShare());
      changed = true;
      if(current)
        {
         g_failures = 0;
         ShowStatus(g_conflict);
        }
     }
   return(changed);
  }

//+------------------------------------------------------------------+
//| A reply for a bar's time joins the history; the latest book is   |
//| bar 0's alone (a snapshot published late must not be taken for   |
//| the bars before it) and starts the wait for its next refresh.    |
//+------------------------------------------------------------------+
void Store(CK5Series &series, const datetime snapshot, const datetime asked, const double value)
  {
   if(asked != 0)
     {
      series.Add(snapshot, asked, value);
      return;
     }
   series.latest = value;
   series.latestTime = snapshot;
   series.stale = false;
   series.refreshDue = TimeGMT() + InpRefreshMinutes * 60;
  }

//+------------------------------------------------------------------+
//| After a failure: no new request for 1, 2, 4 ... minutes, at most |
//| the refresh period, then initialising again first. Requests      |
//| under way go on; their values count.                             |
//+------------------------------------------------------------------+
void BackOff(const string failure)
  {
   g_initialised = false;
   g_failures++;
   g_round++;
   int minutes = InpRefreshMinutes;
   if(g_failures <= 10)
      minutes = (int)MathMin(InpRefreshMinutes, MathPow(2, g_failures - 1));
   g_due = TimeGMT() + minutes * 60;
   ShowStatus(failure + " (again in " + IntegerToString(minutes) + " min)");
  }

//+------------------------------------------------------------------+
//| Writes every cell of the buffers from the snapshots held.        |
//+------------------------------------------------------------------+
void Paint()
  {
   PaintBuffer(g_position, g_positionBuffer);
   PaintBuffer(g_order, g_orderBuffer);
   ChartRedraw(0);
  }

void PaintBuffer(const CK5Series &series, double &buffer[])
  {
   int n = ArraySize(buffer);
   int from = 0;
   for(int s = 0; s < n; s++)
     {
      double value = EMPTY_VALUE;
      if(series.shown && s == 0 && g_bars > 0)
         value = series.latest;
      if(series.shown && s > 0 && s < g_bars)
        {
         int covering = series.Covering(g_barUtc[s], from);
         if(covering >= 0)
            value = series.Value(covering);
        }
      buffer[s] = value;
     }
  }

//+------------------------------------------------------------------+
//| A line in the indicator's window, each new text also in the      |
//| Experts log; "" removes it.                                      |
//+------------------------------------------------------------------+
void ShowStatus(const string text)
  {
   string name = g_prefix + "status";
   if(text != g_status && text != "")
      Print("k5-positioning: ", text);
   g_status = text;
   if(text == "")
     {
      if(ObjectFind(0, name) >= 0)
        {
         ObjectDelete(0, name);
         ChartRedraw(0);
        }
      return;
     }
   // Looked up now: MetaTrader 4 gives -1 during OnInit, and windows are renumbered when one
   // above is removed.
   int window = ChartWindowFind();
   if(window < 0)
      window = 0;
   if(ObjectFind(0, name) >= 0 && ObjectFind(0, name) != window)
      ObjectDelete(0, name);
   if(ObjectFind(0, name) < 0)
     {
      ObjectCreate(0, name, OBJ_LABEL, window, 0, 0);
      ObjectSetInteger(0, name, OBJPROP_CORNER, CORNER_LEFT_LOWER);
      ObjectSetInteger(0, name, OBJPROP_ANCHOR, ANCHOR_LEFT_LOWER);
      ObjectSetInteger(0, name, OBJPROP_XDISTANCE, 8);
      ObjectSetInteger(0, name, OBJPROP_YDISTANCE, 4);
      ObjectSetInteger(0, name, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, name, OBJPROP_HIDDEN, true);
     }
   // Labels show at most 63 characters; the whole text is in the log and the tooltip.
   ObjectSetString(0, name, OBJPROP_TEXT, StringSubstr("k5: " + text, 0, 63));
   ObjectSetString(0, name, OBJPROP_TOOLTIP, text);
   ObjectSetInteger(0, name, OBJPROP_COLOR, InpTextColor);
   ChartRedraw(0);
  }
//+------------------------------------------------------------------+
