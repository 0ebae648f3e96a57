#pragma once

#include <type_traits>
#include <utility>

namespace Tavilon {

// A non-owning reference to something callable: one pointer to the object and one to a
// thunk, so a call is one indirect call with no allocation. The minimisers take the user's
// functions this way, whether they come from Python or are plain C function pointers. The
// referenced object must outlive every call; an empty reference is false and must not be
// called.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
  public:
    FunctionRef() = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F& f)  // NOLINT: implicit on purpose, like a reference
        : object_(static_cast<void*>(&f)), thunk_(&call<F>) {}

    // A C function pointer with a context argument, as compiled callbacks come.
    FunctionRef(R (*thunk)(void*, Args...), void* context) : object_(context), thunk_(thunk) {}

    explicit operator bool() const { return thunk_ != nullptr; }

    R operator()(Args... args) const { return thunk_(object_, std::forward<Args>(args)...); }

  private:
    template <class F>
    static R call(void* object, Args... args) {
        return (*static_cast<F*>(object))(std::forward<Args>(args)...);
    }

    void* object_ = nullptr;
    R (*thunk_)(void*, Args...) = nullptr;
};

}  // namespace Tavilon
