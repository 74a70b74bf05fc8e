//+------------------------------------------------------------------+
//| k5-positioning-reader                                            |
//| An expert that reads the k5-positioning indicator through        |
//| iCustom and shows the long shares of the newest bar and a        |
//| contrarian reading in the chart comment. It never trades. One    |
//| source for MetaTrader 4 and MetaTrader 5.                        |
//+------------------------------------------------------------------+
// The indicator fetches the books without waiting; a copy made by iCustom gets no timer events,
// so it moves on with the ticks this expert receives: the comment fills after a few ticks, and
// says so while it waits. Needs k5-positioning in the Indicators folder, k5-mkview.dll and its
// token file in the Libraries folder and "Allow DLL imports" (see k5-mkview.mqh).
#ifdef __MQL4__
#property strict
#endif
#property description "Reads k5-positioning through iCustom: the long share of the position"
#property description "and order books at the newest bar, and a contrarian reading, in the"
#property description "chart comment. Places no orders."

#include <k5-mkview.mqh>

input string               InpServer         = "";             // Trading server for the credentials ("" = the connected one)
input string               InpInstrument     = "";             // Service instrument, e.g. EUR_USD ("" = from the chart symbol)
input ENUM_K5_SERVER_CLOCK InpServerClock    = K5_CLOCK_AUTO;  // Server clock
input int                  InpRefreshMinutes = 5;              // Minutes between requests for the newest snapshot
input int                  InpDepth          = 10;             // Bars the indicator fills
input double               InpCrowded        = 60.0;           // A side above this share (%) is crowded

#define K5R_INDICATOR     "k5-positioning"
#define K5R_POSITION      0   // the indicator's buffers
#define K5R_ORDER         1

#ifdef __MQL5__
int g_handle = INVALID_HANDLE;
#endif

//+------------------------------------------------------------------+
int OnInit()
  {
   if(InpCrowded <= 50.0 || InpCrowded >= 100.0)
     {
      Print("k5-positioning-reader: the crowded share must lie between 50 and 100");
      return(INIT_PARAMETERS_INCORRECT);
     }
#ifdef __MQL5__
   // Both books on: the inputs in the indicator's order, the rest at their defaults.
   g_handle = iCustom(_Symbol, PERIOD_CURRENT, K5R_INDICATOR, InpServer, InpInstrument,
                      InpServerClock, InpRefreshMinutes, InpDepth, true, true);
   if(g_handle == INVALID_HANDLE)
     {
      Print("k5-positioning-reader: cannot load the indicator ", K5R_INDICATOR, " (error ",
            GetLastError(), "): is it in the Indicators folder?");
      return(INIT_FAILED);
     }
#endif
   Comment("k5: waiting for the first values of ", K5R_INDICATOR);
   return(INIT_SUCCEEDED);
  }

//+------------------------------------------------------------------+
void OnDeinit(const int reason)
  {
#ifdef __MQL5__
   if(g_handle != INVALID_HANDLE)
      IndicatorRelease(g_handle);
   g_handle = INVALID_HANDLE;
#endif
   Comment("");
  }

//+------------------------------------------------------------------+
void OnTick()
  {
   double position = Value(K5R_POSITION, 0);
   double order = Value(K5R_ORDER, 0);
   if(position == EMPTY_VALUE && order == EMPTY_VALUE)
     {
      Comment("k5: waiting for the first values of ", K5R_INDICATOR,
              " (it fetches the books on ticks)");
      return;
     }
   string instrument = (InpInstrument == "") ? K5Instrument(_Symbol) : InpInstrument;
   Comment("k5 positioning of ", instrument, " at the newest bar\n",
           Line("Position book", position), "\n", Line("Order book", order));
  }

//+------------------------------------------------------------------+
//| The indicator's value of `buffer` at bar `shift`, EMPTY_VALUE    |
//| when it has none yet.                                            |
//+------------------------------------------------------------------+
double Value(const int buffer, const int shift)
  {
#ifdef __MQL5__
   double values[1];
   if(CopyBuffer(g_handle, buffer, shift, 1, values) != 1)
      return(EMPTY_VALUE);
   return(values[0]);
#else
   return(iCustom(_Symbol, PERIOD_CURRENT, K5R_INDICATOR, InpServer, InpInstrument,
                  InpServerClock, InpRefreshMinutes, InpDepth, true, true, buffer, shift));
#endif
  }

//+------------------------------------------------------------------+
//| "Position book: 63.0% long, 37.0% short; crowd long, contrarian  |
//| reading: short".                                                 |
//+------------------------------------------------------------------+
string Line(const string title, const double longShare)
  {
   if(longShare == EMPTY_VALUE)
      return(title + ": no value yet");
   string text = title + ": " + DoubleToString(longShare, 1) + "% long, " +
                 DoubleToString(100.0 - longShare, 1) + "% short; ";
   if(longShare >= InpCrowded)
      return(text + "crowd long, contrarian reading: short");
   if(100.0 - longShare >= InpCrowded)
      return(text + "crowd short, contrarian reading: long");
   return(text + "no crowded side");
  }
//+------------------------------------------------------------------+
