//+------------------------------------------------------------------+
//| k5-check                                                         |
//| Checks, step by step, that this terminal can read books through  |
//| k5-mkview.dll, and reports each step in the Experts log and the  |
//| outcome in an alert. One source for MetaTrader 4 and 5.          |
//+------------------------------------------------------------------+
// The terminal loads the library when it loads this script. If the library is missing or
// cannot be loaded, the script does not start at all and the Experts log says that
// k5-mkview.dll cannot be loaded: put k5-mkview.dll into the Libraries folder (the 32-bit one in
// MetaTrader 4, the 64-bit one in MetaTrader 5).
#ifdef __MQL4__
#property strict
#endif
#property script_show_inputs
#property description "Checks DLL imports, the library, the time zone, the credentials and one order book."

#include <k5-mkview.mqh>

input string               InpServer      = "";            // Trading server ("" = the connected one)
input string               InpInstrument  = "";            // Service instrument, e.g. EUR_USD ("" = from the chart symbol)
input ENUM_K5_SERVER_CLOCK InpServerClock = K5_CLOCK_AUTO; // Server clock
input datetime             InpBarTime     = 0;             // Bar time of the book (0 = the latest)

void Passed(const string step)
  {
   Print("k5-check: ", step, ": ok");
  }

void Failed(const string step, const string why)
  {
   Print("k5-check: ", step, ": FAILED: ", why);
   Alert("k5-check failed at \"", step, "\": ", K5Message(why));
  }

//+------------------------------------------------------------------+
void OnStart()
  {
   string step = "1/5 DLL imports allowed";
   if(!K5DllsAllowed())
     {
      Failed(step, K5DllsMessage());
      return;
     }
   Passed(step);

   // A harmless first call: the size of a book that does not exist. Any answer with a reason
   // shows the library is loaded and answering.
   step = "2/5 k5-mkview.dll loaded";
   string err = K5Buffer(K5_ERR_CAPACITY);
   int size = OrderBook_Sz(0, err);
   if(size != -1 || err == "")
     {
      Failed(step, "OrderBook_Sz(0) answered " + IntegerToString(size) + " \"" + err +
             "\" instead of -1 and a reason");
      return;
     }
   Passed(step);

   int offset = 0;
   string why = "";
   step = "3/5 time zone set";
   string failure = "";
   if(!K5TimeZoneOffset(InpServerClock, offset, why))
     {
      // The latest book needs no clock: only a past one stops here.
      if(InpBarTime != 0)
        {
         Failed(step, why);
         return;
        }
      Print("k5-check: 3/5 time zone not needed for the latest book, not set: ", why);
     }
   else
     {
      step += (offset == 2) ? " (server clock UTC+2/+3)" : " (server clock US Eastern)";
      if(why != "")
         step += " from the last reading";
      failure = K5InitTimeZone(offset == 2 ? K5_CLOCK_UTC2_UTC3 : K5_CLOCK_US_EASTERN);
      if(failure != "")
        {
         Failed(step, failure);
         return;
        }
      Passed(step);
     }

   string server = (InpServer == "") ? K5ServerName() : InpServer;
   step = "4/5 credentials initialised for \"" + server + "\"";
   failure = K5InitCreds(server);
   if(failure != "")
     {
      Failed(step, failure);
      return;
     }
   Passed(step);

   string instrument = (InpInstrument == "") ? K5Instrument(_Symbol) : InpInstrument;
   step = "5/5 order book of " + instrument + " fetched";
   CK5Book book(K5_ORDER_BOOK);
   if(!book.Request(instrument, InpBarTime))
     {
      Failed(step, book.LastError());
      return;
     }
   Passed(step);
   // The chart's digits fit only the chart's own instrument; another one is written with the
   // decimals its book needs.
   int digits = _Digits;
   if(book.Instrument() != K5Instrument(_Symbol))
      digits = (int)MathMax(K5Decimals(book.MarketPrice()), K5Decimals(book.BucketWidth()));
   string summary = "order book of " + book.Instrument() + " at " + book.BookTime() + ": " +
                    IntegerToString(book.Count()) + " buckets, price " +
                    DoubleToString(book.MarketPrice(), digits) + ", bucket width " +
                    DoubleToString(book.BucketWidth(), digits);
   Print("k5-check: ", summary);
   Alert("k5-check: all 5 steps passed; ", summary);
  }
//+------------------------------------------------------------------+
