// Arrays whose end meets a page that faults on any access: a library that
// reads (or writes) one element past an array the host gave it faults on
// that element, and the fault is taken back here instead of ending the
// process, so the call can be named with the argument and the element.
#ifndef KVO_CHECK_PAGE_GUARD_H
#define KVO_CHECK_PAGE_GUARD_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvo::check {

// The copies of one call's arrays, each ending at a guard page.
class PagedArrays {
public:
    PagedArrays() = default;
    ~PagedArrays();
    PagedArrays(const PagedArrays&) = delete;
    PagedArrays& operator=(const PagedArrays&) = delete;
    PagedArrays(PagedArrays&&) = delete;
    PagedArrays& operator=(PagedArrays&&) = delete;

    // A copy of bytes bytes of data (and of the front bytes before it), its
    // last byte against a guard page; the copy's first byte. arg and element
    // name what a fault there touched.
    std::uint8_t* Add(const std::uint8_t* front, std::size_t frontBytes, std::size_t bytes, int arg, std::size_t element);
    // Copies array k (front bytes and extent) back into out.
    void CopyBack(std::size_t k, std::uint8_t* front) const;

    struct Fault {
        bool happened = false;
        bool write = false;
        int arg = -1;
        std::size_t element = 0;  // the element touched, counted from the array's start
    };
    // Runs call; a fault on a guard page of these arrays ends it early and is
    // returned, any other fault ends the process as it would have.
    template <class F>
    Fault Run(F&& call) {
        Arm();
        if (sigsetjmp(*JumpBuffer(), 1) == 0) {
            call();
            Disarm();
            return {};
        }
        Disarm();
        return TakenFault();
    }

private:
    struct Mapping {
        std::uint8_t* base = nullptr;
        std::size_t length = 0;
        std::uint8_t* data = nullptr;  // the front bytes, then the extent
        std::size_t frontBytes = 0;
        std::size_t bytes = 0;
        int arg = -1;
        std::size_t element = 1;
    };
    void Arm();
    static void Disarm();
    static sigjmp_buf* JumpBuffer();
    [[nodiscard]] Fault TakenFault() const;
    std::vector<Mapping> maps_;
};

}  // namespace kvo::check

#endif  // KVO_CHECK_PAGE_GUARD_H
