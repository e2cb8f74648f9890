/*
 * Plays a host through the signalling calls: sensor trigger, user action, exception and sensor
 * action. SignalsCheck first asks them before GSI_Initialize, then steps through a run of events,
 * and at last raises a restart on purpose and follows it until it is cleared. One Driver carries
 * inputs and states through all of these steps, so their order matters. Problems of the trigger
 * and of the exception build up over several steps before they are reported, and a stop seen in
 * any event changes which exception code is expected from then on.
 */
#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// Equal within 1e-9 relative: the kept states' outputs against the host's
// states' differ by far more (a library's last-bit noise is determinism's).
bool Near(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Relative above 1, absolute below: a b of 1000 allows 1e-6, a b of 0.01 allows 1e-9. The
        // negated form makes a NaN count as different.
        if (!(std::abs(a[i] - b[i]) <= 1e-9 * std::max(1.0, std::abs(b[i])))) return false;
    }
    return true;
}

// The restart and stop protocol as a host sees it over a run.
class SignalsCheck {
public:
    // Makes no calls itself; the run begins with Run, which is meant to be called once, as the
    // counters and problems are not reset.
    explicit SignalsCheck(ChildSession& s, bool bridged) : d_(s), bridged_(bridged) {}

    void Run(bool quick) {
        // Must precede Start, which calls GSI_Initialize.
        BeforeStart();
        d_.Start();
        // The base from which the events compute their states.
        x0_ = d_.in.x;
        JudgeException("after GSI_Initialize");
        const int events = quick ? 60 : 200;
        for (int k = 0; k < events; ++k) Event(k);
        // Includes what BeforeStart found about the trigger and the user action; the restart
        // raised on purpose later has a report of its own.
        trigger_.Report(d_.s, "signals.trigger", std::to_string(events) + " events: trigger -1 or 1, GSI_GetUserAction 1 exactly when it is 1 and then the trigger -1 (" +
                                                     std::to_string(restarts_) + " restarts)");
        JudgeException("after the events");
        // Asked a second time to see that reading the exception does not change the answer.
        JudgeException("again");
        Restart();
        exception_.Report(d_.s, "signals.exception", std::string("GSI_GetException: code ") + (stopSeen_ ? "3 after the stop that GSI_GetY reported" : "1 (no stop requested)") +
                                                         ", message printable, nothing past its zero");
        SensorAction();
    }

private:
    void JudgeException(const char* when) {
        const CallResult r = d_.Call(Id::GSI_GetException);
        // For this export the status argument carries the exception code, so 1 and 3 are both
        // regular answers here.
        const int_T code = r.Status();
        const std::string problem = r.TextProblem();
        exception_.Add(r.GuardBreaches(CallResult::Buffers::kTexts));
        if (code == kStatusSentinel) return;  // not written: the status check's finding
        // Only the first fault is reported. The last two branches tie the code to stopSeen_ in
        // both directions: 3 needs a stop seen before, and a stop seen before needs 3.
        if (code != 1 && code != 3) exception_.Add(r.Name() + " " + when + ": code " + std::to_string(code) + ", not 1 or 3");
        else if (!problem.empty()) exception_.Add(r.Name() + " " + when + ": " + problem);
        else if (stopSeen_ && code != 3) exception_.Add(r.Name() + " " + when + ": code 1 though GSI_GetY reported a stop (status 1)");
        else if (!stopSeen_ && code == 3) exception_.Add(r.Name() + " " + when + ": code 3 though GSI_GetY never reported a stop");
    }

    // One event at rising states, then the host's restart handling.
    void Event(int k) {
        const std::vector<real_T> dt = d_.Call(Id::GSI_DeltaT, t_).Reals();
        // Falls back to 0.001 when the step is missing, not positive, NaN or infinite, so time
        // moves on in each event.
        t_ += dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d_.in.t = t_;
        // Computed from x0_ rather than from the previous states, so rounding does not build up. A
        // start value of 0 gives 0.001 at the first event and 0.2 at the 200th.
        for (std::size_t i = 0; i < d_.in.x.size(); ++i) d_.in.x[i] = x0_[i] + 0.001 * (k + 1) * (1.0 + std::abs(x0_[i]));
        std::fill(d_.in.u.begin(), d_.in.u.end(), 1.0);
        // The flag is only ever set, so one reported stop counts for the rest of the run.
        if (d_.Call(Id::GSI_GetY).Status() == 1) stopSeen_ = true;
        d_.Call(Id::GSI_GetDX);
        if (d_.Call(Id::GSI_GetDiscY).Status() == 1) stopSeen_ = true;
        // Read before GSI_GetUserAction, because that call acknowledges a pending restart and
        // turns the trigger back to -1.
        const CallResult trig = d_.Call(Id::GSI_GetSensorTrigger);
        const std::vector<real_T> value = trig.Reals();
        // A missing value becomes 0, which the check below reports as neither 1 nor -1.
        const real_T v = value.empty() ? 0.0 : value[0];
        const CallResult act = d_.Call(Id::GSI_GetUserAction);
        const int_T action = act.IntOut();
        const std::string at = "at t=" + Number(t_) + " ";
        if (WroteFailure(trig.Status()) || WroteFailure(act.Status())) trigger_.Add(trig.Name() + " status " + std::to_string(trig.Status()) + ", " + act.Name() + " status " + std::to_string(act.Status()));
        if (v != 1.0 && v != -1.0) trigger_.Add(at + trig.Name() + " gave " + Number(v) + ", not 1 or -1");
        if (action != 0 && action != 1) trigger_.Add(at + act.Name() + " gave action " + std::to_string(action));
        // Trigger and action must agree: a positive trigger needs action 1, and action 1 must not
        // come with a negative trigger.
        if (v > 0.0 && action != 1) trigger_.Add(at + "the trigger is " + Number(v) + " (restart pending) but GSI_GetUserAction gave " + std::to_string(action));
        if (v < 0.0 && action == 1) trigger_.Add(at + "GSI_GetUserAction gave 1 though the trigger is " + Number(v));
        if (action == 1) Acknowledged(at);
    }

    void Acknowledged(const std::string& at) {
        ++restarts_;
        // The action that led here was the acknowledgement, so the trigger must no longer be
        // positive.
        const std::vector<real_T> after = d_.Call(Id::GSI_GetSensorTrigger).Reals();
        if (!after.empty() && after[0] > 0.0) trigger_.Add(at + "the trigger stays " + Number(after[0]) + " after the acknowledgement");
        // One acknowledgement has to be enough; a second call must find nothing pending.
        const CallResult second = d_.Call(Id::GSI_GetUserAction);
        if (second.IntOut() != 0) trigger_.Add(at + "a second GSI_GetUserAction gave " + std::to_string(second.IntOut()));
        // Reads the states as a host does after a restart; the result is not judged, and the next
        // event sets its own states.
        d_.Call(Id::GSI_GetX);
    }

    // The three signalling calls answer before GSI_Initialize as after it.
    void BeforeStart() {
        // The calls below need the sizes, and Start has not fetched them yet.
        d_.sizes = d_.s.QuerySizes();
        const CallResult trig = d_.Call(Id::GSI_GetSensorTrigger);
        const CallResult act = d_.Call(Id::GSI_GetUserAction);
        d_.in.text = "restart";
        const CallResult name = d_.Call(Id::GSI_GetSensorAction);
        const std::vector<real_T> v = trig.Reals();
        // An empty answer is tested first, so v[0] is only read when it exists.
        if (v.empty() || v[0] != -1.0 || WroteFailure(trig.Status())) trigger_.Add("before GSI_Initialize " + trig.Name() + " gave " + Vector(v) + ", status " + std::to_string(trig.Status()) + ", not -1 and 0");
        if (act.IntOut() != 0 || WroteFailure(act.Status())) trigger_.Add("before GSI_Initialize " + act.Name() + " gave " + std::to_string(act.IntOut()) + ", status " + std::to_string(act.Status()) + ", not 0 and 0");
        // Kept as text rather than added to trigger_, because it belongs to the sensor action
        // check, which reports at the end of the run.
        if (name.IntOut() != 1 || WroteFailure(name.Status())) early_ = "before GSI_Initialize " + name.Name() + ": flag " + std::to_string(name.IntOut()) + ", status " + std::to_string(name.Status()) + ", expected flag 1";
    }

    void SensorAction() {
        Problems action;
        if (!early_.empty()) action.Add(early_);
        // The match must be exact: another case, a trailing space, a missing letter and the empty
        // text all have to give flag 0.
        const std::pair<const char*, int_T> words[] = {{"restart", 1}, {"Restart", 0}, {"restart ", 0}, {"restar", 0}, {"", 0}};
        for (const auto& [word, expected] : words) {
            d_.in.text = word;
            const CallResult r = d_.Call(Id::GSI_GetSensorAction);
            if (r.IntOut() != expected || WroteFailure(r.Status()))
                action.Add(r.Name() + ": flag " + std::to_string(r.IntOut()) + ", status " + std::to_string(r.Status()) + ", expected flag " + std::to_string(expected));
        }
        // The text is part of the shared inputs, so the accepted word is put back.
        d_.in.text = "restart";
        action.Report(d_.s, "signals.sensor_action", R"(GSI_GetSensorAction: flag 1 for "restart", 0 for "Restart", "restart ", "restar" and "")");
    }

    // A restart raised as a host that lays y over x raises it (the state
    // check of GSI_GetY then compares the outputs with the states), reported
    // while pending, acknowledged once, and cleared.
    void Restart() {
        Problems p;
        const char* id = "signals.restart";
        if (bridged_) {
            d_.s.Add(id, Verdict::kWarn, "not judged: through the bridge the host's y and x cannot share memory, so no restart can be raised");
            return;
        }
        if (d_.sizes.numX <= 0 || d_.sizes.numY <= 0) {
            d_.s.Add(id, Verdict::kPass, "not judged: no states or no outputs to lay over each other");
            return;
        }
        d_.in.t = t_;
        // Clears restarts left by the events; otherwise a trigger of 1 below could not be put down
        // to the one raised here.
        if (AcknowledgePending(d_) != 0) p.Add("GSI_GetUserAction gave 1 three times in a row before any restart was raised");
        const RaiseOutcome raised = RaiseRestart(d_, d_.in.x);
        const std::string at = raised.call + " at x=" + Vector(raised.x);
        // Without a difference between outputs and states there is no restart to expect, so the
        // steps below have nothing to judge.
        if (!raised.expected) {
            d_.s.Add(id, Verdict::kPass, "not judged: the outputs equal the states at every point tried, so laying y over x raises nothing");
            return;
        }
        const auto trigger = [this] { const CallResult r = d_.Call(Id::GSI_GetSensorTrigger); const std::vector<real_T> v = r.Reals(); return v.empty() ? 0.0 : v[0]; };
        // Read twice because reading the trigger must not clear the restart.
        const real_T t1 = trigger();
        const real_T t2 = trigger();
        // The steps in the other branch all assume a pending restart, so they are skipped when the
        // trigger does not show one.
        if (t1 != 1.0 || t2 != 1.0) {
            p.Add(at + " wrote outputs that differ from the states, but GSI_GetSensorTrigger then gave " + Number(t1) + " and " + Number(t2) + ", not 1 (a restart pending)");
        } else {
            // While the restart is pending the library must hold on to the states that raised it,
            // bit for bit.
            const std::vector<real_T> kept = d_.Call(Id::GSI_GetX).Reals();
            if (!SameBits(kept, raised.x)) p.Add("with a restart pending GSI_GetX gave " + Vector(kept) + ", not the kept states " + Vector(raised.x));
            // New states and inputs of -1 are offered now, so a library that wrongly takes them is
            // likely to show other outputs than the kept ones. A state of 0 becomes 0.25.
            const std::vector<real_T> other = Away(raised.x, 0.25);
            d_.in.x = other;
            std::fill(d_.in.u.begin(), d_.in.u.end(), -1.0);
            const CallResult pending = d_.Call(Id::GSI_GetY);
            // Compared with the outputs taken using separate arrays, within a tolerance, since
            // this is a fresh evaluation.
            if (!Near(pending.Reals(), raised.y))
                p.Add("with a restart pending " + pending.Name() + " gave " + Vector(pending.Reals()) + ", not the outputs of the kept states and inputs " + Vector(raised.y));
            // The order is part of the check: the first call acknowledges, the second must find
            // nothing, and only then is the trigger read again.
            const CallResult a1 = d_.Call(Id::GSI_GetUserAction);
            const CallResult a2 = d_.Call(Id::GSI_GetUserAction);
            const real_T t3 = trigger();
            if (a1.IntOut() != 1) p.Add("with a restart pending " + a1.Name() + " gave " + std::to_string(a1.IntOut()) + ", not 1");
            if (a2.IntOut() != 0) p.Add("a second GSI_GetUserAction after the acknowledgement gave " + std::to_string(a2.IntOut()) + ", not 0");
            if (t3 != -1.0) p.Add("after the acknowledgement GSI_GetSensorTrigger gave " + Number(t3) + ", not -1");
            // d_.in.x still holds the states refused while the restart was pending; after the
            // acknowledgement this call must take them, which GSI_GetX then shows.
            d_.Call(Id::GSI_GetY);
            const std::vector<real_T> taken = d_.Call(Id::GSI_GetX).Reals();
            if (!SameBits(taken, other)) p.Add("after the acknowledgement GSI_GetY did not take the host's states again: GSI_GetX gave " + Vector(taken) + ", the host's " + Vector(other));
            // Leaves no restart pending, should the last evaluation have raised one.
            AcknowledgePending(d_);
        }
        p.Report(d_.s, id, at + " raised a restart: GSI_GetSensorTrigger 1 twice, GSI_GetX the kept states, GSI_GetY the kept outputs, "
                                "GSI_GetUserAction 1 then 0, the trigger -1 again, the host's states taken again");
    }

    // Shared by all steps: states, inputs and text set in one are what the next one starts with.
    Driver d_;
    bool bridged_ = false;
    std::string early_;  // GSI_GetSensorAction's answer before the start, if wrong
    std::vector<real_T> x0_;
    Problems trigger_;
    Problems exception_;
    // Counts the restarts acknowledged during the events, for the pass text only.
    int restarts_ = 0;
    // Set when GSI_GetY or GSI_GetDiscY gives status 1 in an event; JudgeException derives the
    // expected code from it.
    bool stopSeen_ = false;
    // Advanced by the events and used again by Restart, so the raised restart happens at the time
    // where the run ended.
    real_T t_ = 0.0;
};

}  // namespace

void Signals(ChildSession& s, const DynamicOptions& options) { SignalsCheck(s, options.bridged).Run(options.quick); }

}  // namespace kvo::check
