// Module anchor; the product code lives in the area folders.
namespace orvane { int module_anchor = 0; }
