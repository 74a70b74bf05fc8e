//+------------------------------------------------------------------+
//| runtime_probe.mq5                                                |
//| Small functions through which mql_runtime_test.cc checks the     |
//| harness's rules as a translated program meets them.              |
//+------------------------------------------------------------------+
#property strict

// The test provides these functions in process (Terminal::in_process_exports).
#import "probe.dll"
// Writes `count` 'x' characters and a 0 into text.
void FillText(string &text, int count);
// Writes `count` values 7.0 into values.
void FillValues(double &values[], int count);
// Returns the length of text.
int  TextLength(string text);
#import

// StringInit(capacity, filler), then FillText(count): what the string holds afterwards.
string FillBuffer(const int capacity, const ushort filler, const int count)
  {
   string text;
   StringInit(text, capacity, filler);
   FillText(text, count);
   return(text);
  }

int PassText(const string text)
  {
   return(TextLength(text));
  }

// FillValues into an array of `size` elements, `count` written; returns their sum.
double FillArray(const int size, const int count)
  {
   double values[];
   ArrayResize(values, size);
   ArrayInitialize(values, 0.0);
   FillValues(values, count);
   double sum = 0.0;
   for(int i = 0; i < size; i++)
      sum += values[i];
   return(sum);
  }

double ReadDynamic(const int size, const int index)
  {
   double values[];
   ArrayResize(values, size);
   return(values[index]);
  }

int ReadStatic(const int index)
  {
   int values[3] = {10, 20, 30};
   return(values[index]);
  }

// ArrayResize(new_size) on `double a[4]`: its result and the size afterwards.
int ResizeStatic(const int new_size, int &size_after)
  {
   double fixed[4];
   int result = ArrayResize(fixed, new_size);
   size_after = ArraySize(fixed);
   return(result);
  }

// The same on a dynamic array of 4.
int ResizeDynamic(const int new_size, int &size_after)
  {
   double values[];
   ArrayResize(values, 4);
   int result = ArrayResize(values, new_size);
   size_after = ArraySize(values);
   return(result);
  }

// A function called before its definition, with a default argument.
int CallsLater()
  {
   return(Later() + Later(5));
  }

int Later(const int step = 1)
  {
   return(step * 10);
  }

void OnStart()
  {
  }
