//+------------------------------------------------------------------+
//| k5-board                                                         |
//| The long share of many instruments at once, as a panel on the   |
//| chart, with alerts. One source for MetaTrader 4 and 5.           |
//+------------------------------------------------------------------+
// One row per instrument of the list: the position book's long share, its change against the
// compare-to snapshot, optionally the order book's, a bar of the share, the snapshot's time on
// the server's clock and the row's state. An indicator runs on the terminal's interface thread,
// so it never waits: a one-second timer (and each tick) keeps at most eight transfers under way
// (CK5Book::Start and Poll). Books are asked for by their snapshot's time, so the snapshot store
// answers a reload or a restart without a request; a new snapshot is asked for only once the
// service is due to have published it (every 20 minutes, plus a margin), once per publication.
// A row that fails keeps its values and backs off alone. Alerts already given are kept in
// terminal global variables, so a reload does not repeat them. A click on a row switches the
// chart to its instrument. Needs k5-mkview.dll, its token file and "Allow DLL imports".
#ifdef __MQL4__
#property strict
#endif
#property indicator_chart_window
#property indicator_buffers 0
#ifdef __MQL5__
#property indicator_plots 0
#endif
#property description "Long share of many instruments' position (and order) books, read through k5-mkview.dll."

#include <k5-mkview.mqh>

enum ENUM_K5_COMPARE
  {
   K5_COMPARE_PREVIOUS,   // previous snapshot
   K5_COMPARE_HOUR,       // 1 hour before
   K5_COMPARE_4HOURS,     // 4 hours before
   K5_COMPARE_DAY,        // 1 day before
   K5_COMPARE_WEEK        // 1 week before
  };

enum ENUM_K5_SORT
  {
   K5_SORT_LIST,          // list order
   K5_SORT_ONE_SIDED,     // most one-sided first
   K5_SORT_CHANGE         // largest change first
  };

input string               InpServer         = "";   // Trading server for the credentials ("" = the connected one)
input string               InpInstruments    = "EUR_USD,GBP_USD,USD_JPY,USD_CHF,AUD_USD,USD_CAD,NZD_USD,EUR_GBP,EUR_JPY,GBP_JPY,AUD_JPY,XAU_USD"; // Instruments (service names or symbols), comma-separated
input ENUM_K5_SERVER_CLOCK InpServerClock    = K5_CLOCK_AUTO;      // Server clock
input ENUM_K5_COMPARE      InpCompare        = K5_COMPARE_PREVIOUS; // Change against
input bool                 InpOrderBook      = false;              // Also show the order book
input ENUM_K5_SORT         InpSort           = K5_SORT_LIST;       // Row order
input double               InpNear           = 60.0;               // Threshold: one-sided (and 100 minus it)
input double               InpFar            = 80.0;               // Threshold: very one-sided (and 100 minus it)
input bool                 InpAlertCross     = true;               // Alert when a share crosses a threshold
input double               InpAlertMove      = 5.0;                // Alert on a change of at least these points (0 = off)
input bool                 InpAlert          = true;               // Tell by: Alert window
input bool                 InpPush           = false;              // Tell by: push notification
input bool                 InpSound          = false;              // Tell by: sound
input string               InpSoundFile      = "alert.wav";        // Sound file
input bool                 InpMail           = false;              // Tell by: e-mail
input int                  InpX              = 10;                 // Panel's distance from the left (pixels)
input int                  InpY              = 20;                 // Panel's distance from the top (pixels)
input color                InpBackColor      = C'24,24,28';        // Background
input color                InpTextColor      = clrSilver;          // Text
input color                InpLongColor      = clrMediumSeaGreen;  // Long side past the first threshold
input color                InpStrongLongColor = clrLime;           // Long side past the second
input color                InpShortColor     = clrIndianRed;       // Short side past the first threshold
input color                InpStrongShortColor = clrRed;           // Short side past the second
input bool                 InpStore          = true;               // Keep snapshots in the store shared by all terminals
input int                  InpStoreMegabytes = K5_STORE_MEGABYTES; // Bound of the store on disk (MB)

#define K5B_FAMILY           "k5-board."
#define K5B_GLOBAL           "k5.board."   // alerts given: k5.board.<instrument>.<book><rule>
#define K5B_TIMER_MS         1000
#define K5B_MAX_REQUESTS     8             // under way at once, all rows together
#define K5B_SNAPSHOT_SECONDS 1200          // the service's snapshot period
#define K5B_MARGIN_SECONDS   120           // after a grid point before its snapshot is asked for
#define K5B_ROW_HEIGHT       18
#define K5B_BAR_WIDTH        60

// One book of one row. The book's current snapshot and the compare-to one.
struct SK5Cell
  {
   double            now;            // long share, EMPTY_VALUE until a reply
   datetime          nowTime;        // its snapshot (UTC), 0 until a reply
   double            before;         // the compare-to snapshot's long share
   datetime          beforeTime;     // its snapshot (UTC), 0 until a reply
   datetime          askedGrid;      // the publication last asked for (UTC)
   string            error;          // the last failure, "" after a good reply
   int               failures;       // in a row
   datetime          due;            // TimeGMT() from which it may ask again
  };

string   g_instrument[];     // service names, list order
string   g_symbol[];         // the chart symbol each row switches to
SK5Cell  g_cell[];           // row r, book b (0 position, 1 order): r * 2 + b
int      g_order[];          // display position -> row
int      g_rows = 0;
CK5Book  g_slots[K5B_MAX_REQUESTS];
int      g_slotCell[K5B_MAX_REQUESTS];
bool     g_slotCompare[K5B_MAX_REQUESTS];
datetime g_slotAsked[K5B_MAX_REQUESTS];     // UTC
int      g_offset = 0;
bool     g_initialised = false;
datetime g_initDue = 0;
int      g_initFailures = 0;
string   g_initError = "";
string   g_prefix;

//+------------------------------------------------------------------+
int OnInit()
  {
   if(!K5DllsAllowed())
     {
      Alert(K5DllsMessage());
      return(INIT_FAILED);
     }
   if(InpStoreMegabytes < 1 || InpNear < 50.0 || InpFar < InpNear || InpFar > 100.0 || InpAlertMove < 0.0)
     {
      Print("k5-board: thresholds must rise from 50 to 100, the move must not be negative, the store at least 1 MB");
      return(INIT_PARAMETERS_INCORRECT);
     }
   string parts[];
   int n = StringSplit(InpInstruments, ',', parts);
   string suffix = StringSubstr(_Symbol, 6);   // EURUSDm: "m", so a row switches to XAUUSDm
   g_rows = 0;
   for(int i = 0; i < n; i++)
     {
      string name = parts[i];
      StringTrimLeft(name);
      StringTrimRight(name);
      if(name == "")
         continue;
      string instrument = name;
      string symbol = name;
      if(StringFind(name, "_") < 0)
         instrument = K5Instrument(name);
      else
        {
         StringReplace(symbol, "_", "");
         symbol = symbol + suffix;
        }
      ArrayResize(g_instrument, g_rows + 1);
      ArrayResize(g_symbol, g_rows + 1);
      g_instrument[g_rows] = instrument;
      g_symbol[g_rows] = symbol;
      g_rows++;
     }
   if(g_rows == 0)
     {
      Print("k5-board: the instrument list is empty");
      return(INIT_PARAMETERS_INCORRECT);
     }
   ArrayResize(g_cell, g_rows * 2);
   ArrayResize(g_order, g_rows);
   for(int c = 0; c < g_rows * 2; c++)
     {
      g_cell[c].now = EMPTY_VALUE;
      g_cell[c].nowTime = 0;
      g_cell[c].before = EMPTY_VALUE;
      g_cell[c].beforeTime = 0;
      g_cell[c].askedGrid = 0;
      g_cell[c].error = "";
      g_cell[c].failures = 0;
      g_cell[c].due = 0;
     }
   for(int k = 0; k < K5B_MAX_REQUESTS; k++)
      g_slotCell[k] = -1;
   g_prefix = K5CopyPrefix(K5B_FAMILY);
   IndicatorSetString(INDICATOR_SHORTNAME, "k5 board");
   if(!EventSetMillisecondTimer(K5B_TIMER_MS))
     {
      Alert("k5-board: the terminal refused a timer (error ", GetLastError(), "): attach the indicator again");
      return(INIT_FAILED);
     }
   Paint();
   return(INIT_SUCCEEDED);
  }

//+------------------------------------------------------------------+
void OnDeinit(const int reason)
  {
   EventKillTimer();
   for(int k = 0; k < K5B_MAX_REQUESTS; k++)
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
   Advance();
   return(rates_total);
  }

//+------------------------------------------------------------------+
//| A click on a row's cell switches the chart to its instrument.    |
//+------------------------------------------------------------------+
void OnChartEvent(const int id, const long &lparam, const double &dparam, const string &sparam)
  {
   if(id != CHARTEVENT_OBJECT_CLICK || StringFind(sparam, g_prefix + "r") != 0)
      return;
   string rest = StringSubstr(sparam, StringLen(g_prefix) + 1);
   int dot = StringFind(rest, ".");
   if(dot <= 0)
      return;
   int position = (int)StringToInteger(StringSubstr(rest, 0, dot));
   if(position < 0 || position >= g_rows)
      return;
   int row = g_order[position];
   if(g_symbol[row] == _Symbol)
      return;
   if(!ChartSetSymbolPeriod(0, g_symbol[row], PERIOD_CURRENT))
      Print("k5-board: the terminal did not switch to ", g_symbol[row], " (error ", GetLastError(),
            "): is it in Market Watch?");
  }

//+------------------------------------------------------------------+
//| Collects replies, starts the requests that are due, paints.      |
//| Never waits.                                                     |
//+------------------------------------------------------------------+
void Advance()
  {
   bool changed = CollectReplies();
   datetime now = TimeGMT();
   if(!g_initialised && now >= g_initDue)
     {
      int offset = 0;
      string why = "";
      string note = "";
      if(K5TimeZoneOffset(InpServerClock, offset, why))
         why = K5Init(InpServer, InpServerClock, true, InpStore ? InpStoreMegabytes : 0, note);
      if(why == "")
        {
         if(note != "")
            Print("k5-board: ", note);
         g_offset = offset;
         g_initialised = true;
         g_initFailures = 0;
         g_initError = "";
         K5NoteSettings(InpServer, g_offset);
        }
      else
        {
         g_initFailures++;
         g_initDue = now + 60 * BackOffMinutes(g_initFailures);
         if(why != g_initError)
            Print("k5-board: ", why);
         g_initError = why;
         changed = true;
        }
     }
   if(g_initialised)
     {
      // Another chart gave the library other settings: ours again before the next request.
      if(K5SettingsChanged(InpServer, g_offset) != "")
         g_initialised = false;
      else if(StartRequests(now))
         changed = true;
     }
   if(changed)
      Paint();
  }

int BackOffMinutes(const int failures)
  {
   if(failures > 5)
      return(20);
   return((int)MathMin(20, MathPow(2, failures - 1)));
  }

int CompareSeconds()
  {
   switch(InpCompare)
     {
      case K5_COMPARE_HOUR:
         return(3600);
      case K5_COMPARE_4HOURS:
         return(4 * 3600);
      case K5_COMPARE_DAY:
         return(86400);
      case K5_COMPARE_WEEK:
         return(7 * 86400);
      default:
         break;
     }
   return(K5B_SNAPSHOT_SECONDS);
  }

bool CellBusy(const int cell)
  {
   for(int k = 0; k < K5B_MAX_REQUESTS; k++)
      if(g_slotCell[k] == cell && g_slots[k].IsBusy())
         return(true);
   return(false);
  }

//+------------------------------------------------------------------+
//| Fills free slots: first every row's current snapshot (the latest |
//| publication due), then the compare-to snapshots. True when a     |
//| request the library refused at once changed a row's state.       |
//+------------------------------------------------------------------+
bool StartRequests(const datetime now)
  {
   bool changed = false;
   // The publication the service is due to have made by now.
   datetime grid = now - K5B_MARGIN_SECONDS;
   grid -= grid % K5B_SNAPSHOT_SECONDS;
   for(int pass = 0; pass < 2; pass++)
      for(int c = 0; c < g_rows * 2; c++)
        {
         if(c % 2 == 1 && !InpOrderBook)
            continue;
         if(now < g_cell[c].due || CellBusy(c))
            continue;
         datetime asked = 0;
         if(pass == 0 && g_cell[c].nowTime < grid && g_cell[c].askedGrid != grid)
            asked = grid;
         if(pass == 1 && g_cell[c].nowTime != 0 && g_cell[c].error == "" &&
            g_cell[c].beforeTime != g_cell[c].nowTime - CompareSeconds())
            asked = g_cell[c].nowTime - CompareSeconds();
         if(asked == 0)
            continue;
         int slot = -1;
         for(int k = 0; k < K5B_MAX_REQUESTS && slot < 0; k++)
            if(!g_slots[k].IsBusy())
               slot = k;
         if(slot < 0)
            return(changed);
         g_slots[slot].SetKind(c % 2 == 0 ? K5_POSITION_BOOK : K5_ORDER_BOOK);
         if(pass == 0)
            g_cell[c].askedGrid = grid;
         // By time rather than "latest": the store can then answer it.
         if(!g_slots[slot].Start(g_instrument[c / 2], K5UtcToBarTime(asked, g_offset)))
           {
            Fail(c, g_slots[slot].LastError());
            changed = true;
            continue;
           }
         g_slotCell[slot] = c;
         g_slotCompare[slot] = pass == 1;
         g_slotAsked[slot] = asked;
        }
   return(changed);
  }

//+------------------------------------------------------------------+
//| A row's failure: its values stay, it alone waits 1, 2, 4 ... 20  |
//| minutes, and asks for its publication again then.                |
//+------------------------------------------------------------------+
void Fail(const int c, const string error)
  {
   Print("k5-board: ", g_instrument[c / 2], c % 2 == 0 ? " position book: " : " order book: ",
         K5Message(error));
   g_cell[c].error = error;
   g_cell[c].failures++;
   g_cell[c].askedGrid = 0;
   g_cell[c].due = TimeGMT() + 60 * BackOffMinutes(g_cell[c].failures);
  }

bool CollectReplies()
  {
   bool changed = false;
   for(int k = 0; k < K5B_MAX_REQUESTS; k++)
     {
      if(g_slotCell[k] < 0 || !g_slots[k].Poll())
         continue;
      int c = g_slotCell[k];
      g_slotCell[k] = -1;
      changed = true;
      string error = g_slots[k].LastError();
      datetime snapshot = 0;
      if(error == "")
        {
         snapshot = K5ParseBookTime(g_slots[k].BookTime());
         if(snapshot == 0 || snapshot > g_slotAsked[k])
            error = "the book's time \"" + g_slots[k].BookTime() + "\" is not at or before the time asked";
        }
      if(error != "")
        {
         Fail(c, error);
         continue;
        }
      double share = g_slots[k].LongShare();
      g_cell[c].error = "";
      g_cell[c].failures = 0;
      g_cell[c].due = 0;
      if(g_slotCompare[k])
        {
         // Asked for an earlier current snapshot: no longer the one compared with.
         if(g_slotAsked[k] == g_cell[c].nowTime - CompareSeconds())
           {
            g_cell[c].before = share;
            g_cell[c].beforeTime = g_cell[c].nowTime - CompareSeconds();
            CheckAlerts(c);
           }
         continue;
        }
      if(snapshot <= g_cell[c].nowTime)
         continue;
      // The previous current snapshot is the compare-to one for "previous": no request for it.
      if(g_cell[c].nowTime != 0 && g_cell[c].nowTime == snapshot - CompareSeconds())
        {
         g_cell[c].before = g_cell[c].now;
         g_cell[c].beforeTime = g_cell[c].nowTime;
        }
      g_cell[c].now = share;
      g_cell[c].nowTime = snapshot;
      if(g_cell[c].beforeTime == snapshot - CompareSeconds())
         CheckAlerts(c);
     }
   return(changed);
  }

//+------------------------------------------------------------------+
//| The rules, once per instrument, book and snapshot each: the      |
//| share crossed a threshold since the compare-to snapshot, or it   |
//| moved by at least InpAlertMove points.                           |
//+------------------------------------------------------------------+
void CheckAlerts(const int c)
  {
   double now = g_cell[c].now;
   double before = g_cell[c].before;
   if(now == EMPTY_VALUE || before == EMPTY_VALUE)
      return;
   string book = c % 2 == 0 ? "position book" : "order book";
   string head = "k5-board: " + g_instrument[c / 2] + " " + book + " long " + DoubleToString(now, 1) +
                 "%";
   if(InpAlertCross)
     {
      double levels[4];
      levels[0] = InpFar;
      levels[1] = InpNear;
      levels[2] = 100.0 - InpNear;
      levels[3] = 100.0 - InpFar;
      string crossed = "";
      for(int i = 0; i < 4; i++)
        {
         if(before < levels[i] && now >= levels[i])
            crossed = crossed + (crossed == "" ? "" : ", ") + "above " + DoubleToString(levels[i], 0);
         if(before > levels[i] && now <= levels[i])
            crossed = crossed + (crossed == "" ? "" : ", ") + "below " + DoubleToString(levels[i], 0);
        }
      if(crossed != "")
         Tell(c, "x", head + " crossed " + crossed + " (was " + DoubleToString(before, 1) + "%)");
     }
   if(InpAlertMove > 0.0 && MathAbs(now - before) >= InpAlertMove)
      Tell(c, "m", head + StringFormat(" moved %+.1f points (was %.1f%%)", now - before, before));
  }

void Tell(const int c, const string rule, const string text)
  {
   string name = StringSubstr(K5B_GLOBAL + g_instrument[c / 2] + "." + (c % 2 == 0 ? "p" : "o") + rule,
                              0, 63);
   double given = 0.0;
   if(GlobalVariableGet(name, given) && (datetime)given == g_cell[c].nowTime)
      return;
   GlobalVariableSet(name, (double)g_cell[c].nowTime);
   if(InpAlert)
      Alert(text);
   if(InpPush && !SendNotification(text))
      Print("k5-board: no push notification (error ", GetLastError(), ")");
   if(InpSound)
      PlaySound(InpSoundFile);
   if(InpMail && !SendMail("k5-board " + g_instrument[c / 2], text))
      Print("k5-board: no e-mail (error ", GetLastError(), ")");
  }

//+------------------------------------------------------------------+
//| The key a row sorts on, larger first; rows without a value last. |
//+------------------------------------------------------------------+
double SortKey(const int row)
  {
   int c = row * 2;
   if(g_cell[c].now == EMPTY_VALUE)
      return(-1.0);
   if(InpSort == K5_SORT_ONE_SIDED)
      return(MathAbs(g_cell[c].now - 50.0));
   if(g_cell[c].before == EMPTY_VALUE)
      return(-1.0);
   return(MathAbs(g_cell[c].now - g_cell[c].before));
  }

void SortRows()
  {
   for(int i = 0; i < g_rows; i++)
      g_order[i] = i;
   if(InpSort == K5_SORT_LIST)
      return;
   // Insertion sort: stable, so equal keys keep the list's order.
   for(int i = 1; i < g_rows; i++)
     {
      int row = g_order[i];
      double key = SortKey(row);
      int j = i - 1;
      while(j >= 0 && SortKey(g_order[j]) < key)
        {
         g_order[j + 1] = g_order[j];
         j--;
        }
      g_order[j + 1] = row;
     }
  }

color ShareColor(const double share)
  {
   if(share == EMPTY_VALUE)
      return(InpTextColor);
   if(share >= InpFar)
      return(InpStrongLongColor);
   if(share <= 100.0 - InpFar)
      return(InpStrongShortColor);
   if(share >= InpNear)
      return(InpLongColor);
   if(share <= 100.0 - InpNear)
      return(InpShortColor);
   return(InpTextColor);
  }

string ShareText(const double share)
  {
   return(share == EMPTY_VALUE ? "-" : DoubleToString(share, 1));
  }

string ChangeText(const SK5Cell &cell)
  {
   if(cell.now == EMPTY_VALUE || cell.before == EMPTY_VALUE)
      return("-");
   return(StringFormat("%+.1f", cell.now - cell.before));
  }

//+------------------------------------------------------------------+
//| Draws the panel: a header, then one row per instrument in the    |
//| sort order.                                                      |
//+------------------------------------------------------------------+
void Paint()
  {
   SortRows();
   int columns[7];
   columns[0] = 0;      // instrument
   columns[1] = 80;     // position share
   columns[2] = 130;    // its change
   columns[3] = 180;    // order share (when shown)
   columns[4] = InpOrderBook ? 280 : 180;   // bar
   columns[5] = columns[4] + K5B_BAR_WIDTH + 10;   // time
   columns[6] = columns[5] + 50;   // state
   int width = columns[6] + 160;
   Box("back", InpX - 4, InpY - 4, width, (g_rows + 1) * K5B_ROW_HEIGHT + 8, InpBackColor, "");
   Text("h.0", columns[0], 0, "Instrument", InpTextColor, "");
   Text("h.1", columns[1], 0, "Long %", InpTextColor, "Position book, long share now");
   Text("h.2", columns[2], 0, "Change", InpTextColor, "Against the compare-to snapshot");
   if(InpOrderBook)
     {
      Text("h.3", columns[3], 0, "Orders", InpTextColor, "Order book, long share now");
      Text("h.4", columns[3] + 50, 0, "Change", InpTextColor, "Against the compare-to snapshot");
     }
   Text("h.6", columns[5], 0, "Time", InpTextColor, "Snapshot time, server clock");
   Text("h.7", columns[6], 0, "State", InpTextColor, "");
   for(int p = 0; p < g_rows; p++)
     {
      int row = g_order[p];
      // Indexes rather than copies: MQL copies a structure holding a string only member by member.
      int pc = row * 2;
      int oc = row * 2 + 1;
      int y = (p + 1) * K5B_ROW_HEIGHT;
      string r = "r" + IntegerToString(p) + ".";
      Text(r + "name", columns[0], y, g_instrument[row], InpTextColor, "Click to show " + g_symbol[row]);
      Text(r + "long", columns[1], y, ShareText(g_cell[pc].now), ShareColor(g_cell[pc].now), "");
      Text(r + "change", columns[2], y, ChangeText(g_cell[pc]), InpTextColor, "");
      if(InpOrderBook)
        {
         Text(r + "olong", columns[3], y, ShareText(g_cell[oc].now), ShareColor(g_cell[oc].now), "");
         Text(r + "ochange", columns[3] + 50, y, ChangeText(g_cell[oc]), InpTextColor, "");
        }
      int filled = g_cell[pc].now == EMPTY_VALUE ? 0 : (int)MathRound(g_cell[pc].now * K5B_BAR_WIDTH / 100.0);
      Box(r + "bar", InpX + columns[4], InpY + y + 4, K5B_BAR_WIDTH, K5B_ROW_HEIGHT - 8, InpShortColor, "");
      Box(r + "barlong", InpX + columns[4], InpY + y + 4, (int)MathMax(filled, 1), K5B_ROW_HEIGHT - 8,
          filled > 0 ? InpLongColor : InpShortColor, "");
      string time = g_cell[pc].nowTime == 0 ? "-" :
                    TimeToString(K5UtcToBarTime(g_cell[pc].nowTime, g_offset), TIME_MINUTES);
      Text(r + "time", columns[5], y, time, InpTextColor, "");
      string state = "ok";
      string tooltip = "";
      string error = g_cell[pc].error != "" ? g_cell[pc].error : (InpOrderBook ? g_cell[oc].error : "");
      if(error != "")
        {
         tooltip = K5Message(error);
         state = StringSubstr(tooltip, 0, 24);
        }
      else
         if(g_initError != "")
           {
            tooltip = g_initError;
            state = StringSubstr(g_initError, 0, 24);
           }
         else
            if(g_cell[pc].nowTime == 0 || (InpOrderBook && g_cell[oc].nowTime == 0))
               state = "loading";
      Text(r + "state", columns[6], y, state, error != "" ? InpStrongShortColor : InpTextColor, tooltip);
     }
   ChartRedraw(0);
  }

void Text(const string id, const int x, const int y, const string text, const color colour,
          const string tooltip)
  {
   string name = g_prefix + id;
   if(ObjectFind(0, name) < 0)
     {
      ObjectCreate(0, name, OBJ_LABEL, 0, 0, 0);
      ObjectSetInteger(0, name, OBJPROP_CORNER, CORNER_LEFT_UPPER);
      ObjectSetInteger(0, name, OBJPROP_ANCHOR, ANCHOR_LEFT_UPPER);
      ObjectSetInteger(0, name, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, name, OBJPROP_HIDDEN, true);
      ObjectSetInteger(0, name, OBJPROP_FONTSIZE, 9);
     }
   ObjectSetInteger(0, name, OBJPROP_XDISTANCE, InpX + x);
   ObjectSetInteger(0, name, OBJPROP_YDISTANCE, InpY + y);
   ObjectSetString(0, name, OBJPROP_TEXT, text);
   ObjectSetString(0, name, OBJPROP_TOOLTIP, tooltip == "" ? "\n" : tooltip);
   ObjectSetInteger(0, name, OBJPROP_COLOR, colour);
  }

void Box(const string id, const int x, const int y, const int width, const int height,
         const color colour, const string tooltip)
  {
   string name = g_prefix + id;
   if(ObjectFind(0, name) < 0)
     {
      ObjectCreate(0, name, OBJ_RECTANGLE_LABEL, 0, 0, 0);
      ObjectSetInteger(0, name, OBJPROP_CORNER, CORNER_LEFT_UPPER);
      ObjectSetInteger(0, name, OBJPROP_SELECTABLE, false);
      ObjectSetInteger(0, name, OBJPROP_HIDDEN, true);
     }
   ObjectSetInteger(0, name, OBJPROP_XDISTANCE, x);
   ObjectSetInteger(0, name, OBJPROP_YDISTANCE, y);
   ObjectSetInteger(0, name, OBJPROP_XSIZE, width);
   ObjectSetInteger(0, name, OBJPROP_YSIZE, height);
   ObjectSetInteger(0, name, OBJPROP_BGCOLOR, colour);
   ObjectSetInteger(0, name, OBJPROP_COLOR, colour);
  }
//+------------------------------------------------------------------+
